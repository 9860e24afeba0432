// The ship-path hook writers: the agents whose hook contract ships with the
// hook program's own manifests. One row per agent, each an onboard function
// (plain onboarding) and a repair function (rewrites stale own entries and
// prints one line). Start-up registers every row into onboarding's
// expected-lanes and hook-repair tables and installs the results run into
// the onboard command.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "hooks/shared/manifest/manifest.h"
#include "internal/errors/error.h"
#include "internal/onboard/result.h"

namespace tovra::shipwriters {

using onboard::LaneCoverage;
using onboard::OnboardResult;

struct ShipWriter {
  std::function<OnboardResult(std::string_view home, std::string_view os, bool dry_run)> onboard;
  std::function<void(std::string_view home, std::string_view os, bool dry_run, std::ostream& out)> repair;
};

// Agent key -> writer, in ascending key order; built on first use, read only.
const std::map<std::string, ShipWriter, std::less<>>& ShipWriters();

// The operating-system word every gate reads: this build answers "windows".
std::string_view RunningOS();

// Runs once at program start: registerShipWriters and registerGrokBuild
// with the running word, then installs the results run and Grok Build's
// writer into the onboard command.
void InitShipWriters();
void RegisterShipWriters(std::string_view os);

// One result per row, in ascending key order, with the running word.
std::vector<OnboardResult> ShipWriterResults(std::string_view home, bool dry_run);

LaneCoverage SupportedLanes(std::string_view key, std::string_view os);
bool ShipRatingEnforceable(std::string_view key);
LaneCoverage ShipLanes(std::string_view key, LaneCoverage lanes);
Result<manifest::Manifest> ShipManifest(std::string_view key);
std::string ShipCoverageNote(std::string_view key, std::string_view os, int timeout_seconds, bool user_tier,
                             const std::vector<std::string>& remarks, const manifest::Manifest& m);
// The note, or "manifest unavailable: <error>" when the manifest does not load.
std::string ShipCoverageNoteFor(std::string_view key, std::string_view os, int timeout_seconds,
                                const std::vector<std::string>& remarks);
std::string FirstSentence(std::string_view text);
// How a text names the system of an os word: "this platform" for the
// running word (this build answers "windows" while it runs on Linux, so a
// text naming Windows would be false here), else the word itself.
std::string PlatformPhrase(std::string_view os);
// "not lit on <PlatformPhrase>: block probe has not passed".
std::string ShipUnlitNote(std::string_view os);
// For the running word: the user-tier entries have no machine-wide delivery.
std::string ShipWindowsDeliveryGap(std::string_view os);

// The one repair line of a ship writer's result.
void PrintRepairLine(std::ostream& out, std::string_view key, const OnboardResult& r, bool dry_run);

}  // namespace tovra::shipwriters
