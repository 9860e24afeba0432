// The "hook_coverage" block of the daemon's health record and its lines in
// the status report.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "internal/hookcoverage/matcher.h"
#include "internal/json/document.h"
#include "internal/json/writer.h"

namespace tovra::hookcoverage {

struct HookCoverageHealth {
  std::vector<std::string> platforms;
  std::uint64_t sessions_uncovered = 0;
  std::int64_t open_gaps = 0;
  std::uint64_t gaps_recovered = 0;
  std::uint64_t calls_uncovered = 0;
  std::uint64_t calls_covered = 0;
  std::uint64_t calls_unmatched = 0;
  std::uint64_t calls_late = 0;
  std::uint64_t calls_not_expected = 0;
  std::uint64_t calls_evicted = 0;
  std::uint64_t audit_rows_unwritten = 0;
  std::map<std::string, PlatformCounts> by_platform;
  bool operator==(const HookCoverageHealth&) const = default;
};

void WriteHookCoverageJSON(json::Writer& w, const HookCoverageHealth& h);
std::string MarshalHookCoverage(const HookCoverageHealth& h);
// The status command's reading of the block (unknown keys ignored).
Result<HookCoverageHealth> ParseHookCoverage(const json::Value& v);

// The status report's block, then an empty line.
void PrintHookCoverage(std::ostream& out, const HookCoverageHealth& h);
std::string HookCoverageStatusSuffix(const HookCoverageHealth& h);
void PrintHookCoveragePlatforms(std::ostream& out, const HookCoverageHealth& h);

}  // namespace tovra::hookcoverage
