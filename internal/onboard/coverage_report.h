// The three outputs of `tovra coverage` on standard output: the text report
// for a person, one JSON document for scripts, and the inconclusive notice
// (text or JSON) when no console user's home can be resolved. Write errors
// are ignored: the reports have no failure of their own.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "internal/onboard/coverage.h"

namespace tovra::onboard {

struct CoverageReportInput {
  std::string home;
  std::vector<OnboardResult> results;
  int present = 0;
  int guarded = 0;
  bool daemon_running = false;
  std::vector<OnboardResult> unguarded;
  CoverageExtras extras;
  // The hook program the agents name, as the missing-program lines show it.
  std::string hook_program;
  std::chrono::system_clock::time_point now;
};

void PrintCoverageReport(std::ostream& out, const CoverageReportInput& in);
void PrintCoverageJSON(std::ostream& out, const CoverageReportInput& in);
void PrintCoverageInconclusive(std::ostream& out, const Error& err);
void PrintCoverageInconclusiveText(std::ostream& out, const Error& err);

// Four lines: why a hook that captures cannot refuse, and the fix.
std::vector<std::string> DegradedDiagnosis(std::string_view harness);

}  // namespace tovra::onboard
