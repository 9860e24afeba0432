#include "internal/shipwriters/registry.h"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "hooks/shared/manifest/registry.h"
#include "internal/harnesslit/cells.h"
#include "internal/onboard/repair.h"
#include "internal/onboard/ship_writers.h"
#include "internal/platform/build.h"
#include "internal/shipwriters/grok_build.h"
#include "internal/shipwriters/writers.h"
#include "internal/textfmt/quote.h"

namespace tovra::shipwriters {

const std::map<std::string, ShipWriter, std::less<>>& ShipWriters() {
  static const std::map<std::string, ShipWriter, std::less<>> table = {
      {"codebuddy", {&OnboardCodebuddy, &RepairCodebuddyHooks}},
      {"codewhale", {&OnboardCodewhale, &RepairCodewhaleHooks}},
      {"copilot-cli", {&OnboardCopilotCLI, &RepairCopilotCLIHooks}},
      {"grok-cli", {&OnboardGrokCLI, &RepairGrokCLIHooks}},
      {"hermes-agent", {&OnboardHermesAgent, &RepairHermesAgentHooks}},
      {"kimi-code", {&OnboardKimiCode, &RepairKimiCodeHooks}},
      {"letta-code", {&OnboardLettaCode, &RepairLettaCodeHooks}},
      {"mistral-vibe", {&OnboardMistralVibe, &RepairMistralVibeHooks}},
      {"openhands", {&OnboardOpenhands, &RepairOpenhandsHooks}},
      {"qwen-code", {&OnboardQwenCode, &RepairQwenCodeHooks}},
  };
  return table;
}

std::string_view RunningOS() { return platform::build().os; }

void RegisterShipWriters(std::string_view os) {
  for (const auto& [key, writer] : ShipWriters()) {
    onboard::SetExpectedLanes(key, SupportedLanes(key, os));
    onboard::RemoveHookRepairer(key);
    if (!harnesslit::On(key, os)) continue;
    onboard::SetHookRepairer(key, [repair = writer.repair, word = std::string(os)](
                                      std::string_view home, bool dry_run, std::ostream& out) {
      repair(home, word, dry_run, out);
    });
  }
}

void InitShipWriters() {
  static const bool once = [] {
    RegisterShipWriters(RunningOS());
    RegisterGrokBuild(RunningOS());
    onboard::SetShipWriterResults(&ShipWriterResults);
    onboard::SetGrokBuildWriter(
        [](std::string_view home, bool dry_run) { return WriteGrokBuildHooks(home, RunningOS(), dry_run); });
    return true;
  }();
  (void)once;
}

std::vector<OnboardResult> ShipWriterResults(std::string_view home, bool dry_run) {
  std::vector<OnboardResult> out;
  out.reserve(ShipWriters().size());
  for (const auto& [key, writer] : ShipWriters()) out.push_back(writer.onboard(home, RunningOS(), dry_run));
  return out;
}

LaneCoverage SupportedLanes(std::string_view key, std::string_view os) {
  if (ShipWriters().contains(key)) {
    if (!harnesslit::On(key, os)) return {};
    return LaneCoverage{.hook = true, .hook_enforceable = ShipRatingEnforceable(key), .hook_verdict = true};
  }
  auto row = onboard::ExpectedLanes().find(key);
  return row == onboard::ExpectedLanes().end() ? LaneCoverage{} : row->second;
}

Result<manifest::Manifest> ShipManifest(std::string_view key) {
  const Result<apps::Registry>& reg = apps::Builtin();
  if (!reg) return Fail(Wrap(reg.error(), "manifest registry"));
  const manifest::Manifest* m = reg->Find(key);
  if (m == nullptr) {
    return Fail(fmt::format("no manifest for app {} in the pinned tovra-hooks", textfmt::QuoteText(key)));
  }
  return *m;
}

namespace {
std::string ShipRating(std::string_view key) {
  auto m = ShipManifest(key);
  return m ? m->enforce.rating : std::string();
}
}  // namespace

bool ShipRatingEnforceable(std::string_view key) { return ShipRating(key) == "enforceable"; }

LaneCoverage ShipLanes(std::string_view key, LaneCoverage lanes) {
  lanes.hook_rating = ShipRating(key);
  lanes.hook_enforceable = lanes.hook_verdict && lanes.hook_rating == "enforceable";
  return lanes;
}

std::string FirstSentence(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = text.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  text = text.substr(b, text.find_last_not_of(kSpace) - b + 1);
  size_t stop = text.find(". ");
  if (stop == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, stop + 1));
}

std::string ShipCoverageNote(std::string_view key, std::string_view os, int timeout_seconds, bool user_tier,
                             const std::vector<std::string>& remarks, const manifest::Manifest& m) {
  std::vector<std::string> parts;
  if (!m.enforce.rating.empty()) parts.push_back(m.enforce.rating + ": " + FirstSentence(m.enforce.note));
  if (user_tier) parts.emplace_back("user can disable (user-tier config; no managed tier written)");
  if (m.fail_open.timeout_runs_tool) parts.push_back(fmt::format("timeout fails open ({}s)", timeout_seconds));
  if (harnesslit::On(key, os) && !harnesslit::ReasonShown(key, os)) {
    parts.emplace_back("blocks; Tovra's reason is not shown to the developer (harness drops hook stderr)");
  }
  parts.emplace_back("approval rules deny (this harness cannot be asked)");
  for (const std::string& r : remarks) {
    if (!r.empty()) parts.push_back(r);
  }
  return fmt::format("{}", fmt::join(parts, "; "));
}

std::string ShipCoverageNoteFor(std::string_view key, std::string_view os, int timeout_seconds,
                                const std::vector<std::string>& remarks) {
  auto m = ShipManifest(key);
  if (!m) return "manifest unavailable: " + m.error().Text();
  return ShipCoverageNote(key, os, timeout_seconds, true, remarks, *m);
}

std::string PlatformPhrase(std::string_view os) {
  return os == RunningOS() ? std::string("this platform") : std::string(os);
}

std::string ShipUnlitNote(std::string_view os) {
  return fmt::format("not lit on {}: block probe has not passed", PlatformPhrase(os));
}

std::string ShipWindowsDeliveryGap(std::string_view os) {
  if (os != "windows") return {};
  return "not delivered machine-wide on this platform: written only by `tovra onboard`, for each user";
}

void PrintRepairLine(std::ostream& out, std::string_view key, const OnboardResult& r, bool dry_run) {
  if (!r.detected) {
    out << fmt::format("  – repair-hooks: {} not installed (skipped)\n", key);
  } else if (!r.unlit.empty()) {
    out << fmt::format("  – repair-hooks: {} {} (nothing written)\n", key, r.unlit);
  } else if (r.failed) {
    out << fmt::format("  ✗ repair-hooks: {} {}\n", key, r.note);
  } else if (r.changed) {
    out << fmt::format("  ! repair-hooks: {} ship-path entry rewritten{}\n      {}\n", key,
                       dry_run ? " (dry-run)" : "", r.path);
  } else {
    out << fmt::format("  ✓ repair-hooks: {} entry already carries a verdict (no change)\n", key);
  }
}

}  // namespace tovra::shipwriters
