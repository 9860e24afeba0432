// The exec-confirmation section of the policy report: per rule, how many
// recorded-unreadable findings were confirmed, cleared, left unconfirmed or
// still wait, and the confirmation rate, read from the exec-confirm ledger
// opened read-only in the command-line process.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/writer.h"

namespace tovra::packlife {

inline constexpr int kExecReportLimit = 20000;

struct ExecReportRow {
  std::string rule_id;
  std::int64_t confirmed = 0;
  std::int64_t cleared = 0;
  std::int64_t unconfirmed = 0;
  std::int64_t pending = 0;
  std::int64_t identity_match = 0;
  std::optional<double> confirmed_rate_pct;  // absent when nothing settled
  bool operator==(const ExecReportRow&) const = default;
};

struct ExecReport {
  std::int64_t rows = 0;
  int limit = kExecReportLimit;
  bool truncated = false;
  std::string label;
  std::vector<ExecReportRow> by_rule;  // null in JSON when empty
};

struct ExecReportResult {
  std::optional<ExecReport> section;  // none: no ledger, or it could not be read
  std::vector<std::string> warnings;
};

// The section over the rows created since `since`. lane_supported is
// KernelLaneSupported() in the policy report.
ExecReportResult ReportExecConfirm(std::string_view data_dir, std::chrono::system_clock::time_point since,
                                   bool lane_supported);
void PrintReportExecConfirm(std::ostream& out, const ExecReport& r);
void WriteExecReport(json::Writer& w, const ExecReport& r);
// Printed by the policy report in place of the section when there is none.
std::string ExecReportOffLine();

}  // namespace tovra::packlife
