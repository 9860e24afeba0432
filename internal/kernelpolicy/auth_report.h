// The endpoint-security extension's enforcement report, carried in its
// heartbeat's "auth" object. The daemon keeps it as the acknowledged state of
// the kernel lane; the fields it does not read are carried for the record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "internal/json/document.h"
#include "internal/json/fields.h"

namespace tovra::kernelpolicy {

struct AuthReport {
  bool armed = false;                          // "armed"
  std::string reason;                          // "reason"
  std::int64_t serial = 0;                     // "serial"
  std::uint64_t generation = 0;                // "generation"
  std::vector<std::string> events;             // "events"
  std::int64_t selectors = 0;                  // "selectors"
  std::int64_t rules = 0;                      // "rules"
  std::int64_t refused = 0;                    // "refused"
  std::uint64_t decisions = 0;                 // "decisions"
  std::uint64_t denies = 0;                    // "denies"
  std::uint64_t allow_on_doubt = 0;            // "allow_on_doubt"
  std::uint64_t allow_untracked = 0;           // "allow_untracked"
  std::uint64_t slow_decisions = 0;            // "slow_decisions"
  std::uint64_t max_decision_us = 0;           // "max_decision_us"
  std::uint64_t failed_response = 0;           // "failed_response"
  std::uint64_t frames_rejected = 0;           // "policy_frames_rejected"
  std::string exec_warden;                     // "exec_warden"
  std::uint64_t exec_decisions = 0;            // "exec_decisions"
  std::uint64_t exec_deny_shadow = 0;          // "exec_deny_shadow"
  std::uint64_t exec_denies = 0;               // "exec_denies"
  std::uint64_t exec_untracked_match = 0;      // "exec_untracked_match"
  std::uint64_t exec_slow_tracked = 0;         // "exec_slow_tracked"
  std::uint64_t exec_breaker_trips = 0;        // "exec_breaker_trips"
  std::uint64_t exec_ancestry_adopt = 0;       // "exec_ancestry_adopt"
  std::uint64_t tracked_overflow = 0;          // "tracked_overflow"
  std::uint64_t exec_section_refused = 0;      // "exec_section_refused"
  std::uint64_t argv_truncated = 0;            // "argv_truncated"
  std::uint64_t deny_ring_written = 0;         // "deny_ring_written"
  std::uint64_t exec_thin_deadline_allow = 0;  // "exec_thin_deadline_allow"
  std::uint64_t exec_thin_deadline_identity_deny = 0;  // "exec_thin_deadline_identity_deny"
  std::uint64_t exec_degraded_allow = 0;       // "exec_degraded_allow"
  bool operator==(const AuthReport&) const = default;
};

// The decoding fields of r, for a nested record; r must outlive them.
json::Fields AuthReportFields(AuthReport* r);
Result<std::string> MarshalAuthReport(const AuthReport& r);

}  // namespace tovra::kernelpolicy
