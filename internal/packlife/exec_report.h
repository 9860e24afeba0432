// The exec-confirmation section of the policy report: per rule, how many
// recorded-unreadable findings were confirmed, cleared, left unconfirmed or
// still wait, and the confirmation rate; the code-signing identities the
// exec lane saw on rules matched by name, and every pinned identity no
// sighting met with why that proves no absence. Read from the exec-confirm
// ledger opened read-only in the command-line process.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/execconfirm/store.h"
#include "internal/json/writer.h"
#include "internal/packwire/pack.h"

namespace tovra::packlife {

inline constexpr int kExecReportLimit = 20000;
inline constexpr auto kExecIdentityHorizon = std::chrono::hours(14 * 24);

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

// An identity seen on a rule matched by name.
struct ExecObservedIdentity {
  std::string rule_id;
  std::string signing_id;
  std::string team_id;
  std::string cdhash;
  bool platform_binary = false;
  std::int64_t count = 0;
  bool operator==(const ExecObservedIdentity&) const = default;
};

// A valid pin of the pack that no identity sighting met.
struct ExecUnmatchedIdentity {
  std::string rule_id;
  std::string shape;
  std::int64_t judged = 0;    // sightings of the rule
  std::int64_t compared = 0;  // of those, the ones carrying the field the pin compares
  packwire::ExecIdentity pin;
  bool operator==(const ExecUnmatchedIdentity&) const = default;
};

struct ExecReport {
  std::int64_t rows = 0;
  int limit = kExecReportLimit;
  bool truncated = false;
  std::string label;
  std::vector<ExecReportRow> by_rule;  // null in JSON when empty
  std::vector<ExecObservedIdentity> observed;
  std::vector<ExecUnmatchedIdentity> unmatched;
  std::int64_t identity_horizon_hours = 0;
  std::int64_t report_window_hours = 0;
  bool identity_sightings_truncated = false;
  std::string identity_absence_qualified;
};

struct ExecReportResult {
  std::optional<ExecReport> section;  // none: no ledger, or it could not be read
  std::vector<std::string> warnings;
};

// The section over the rows created from `since` to `until`. lane_supported
// is KernelLaneSupported() in the policy report; rules are those of the pack
// the report treats as active (their pins are looked for in the sightings).
ExecReportResult ReportExecConfirm(std::string_view data_dir, std::chrono::system_clock::time_point since,
                                   std::chrono::system_clock::time_point until, bool lane_supported,
                                   const std::vector<packwire::Rule>& rules);

struct ExecIdentityFindings {
  std::vector<ExecObservedIdentity> observed;
  std::vector<ExecUnmatchedIdentity> unmatched;
};
ExecIdentityFindings ReportExecIdentities(const std::vector<execconfirm::ExecIdentitySighting>& sightings,
                                          const std::vector<packwire::Rule>& rules);
// The number of pins of valid shape over all rules.
std::int64_t ReportExecIdentityPins(const std::vector<packwire::Rule>& rules);
std::string ReportExecIdentityAbsenceQualifier(bool no_visibility, bool sightings_truncated, bool none_judged,
                                               bool none_compared, std::int64_t horizon_hours);
std::string ReportExecIdentityText(std::string_view signing_id, std::string_view team_id, std::string_view cdhash,
                                   bool platform);
// "<1h", "30h", "14d".
std::string ReportSpanText(std::int64_t hours);
void PrintReportExecConfirm(std::ostream& out, const ExecReport& r);
void WriteExecReport(json::Writer& w, const ExecReport& r);
// Printed by the policy report in place of the section when there is none.
std::string ExecReportOffLine();

}  // namespace tovra::packlife
