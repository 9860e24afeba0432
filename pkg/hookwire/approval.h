// The approval wait the hook program sends on its own connection while it
// holds a call, and the daemon's result for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "pkg/hookwire/verdict.h"

namespace tovra::hookwire {

inline constexpr std::string_view kApprovalWaitType = "approval_wait";
inline constexpr std::string_view kApprovalResultType = "approval_result";

// Outcome texts; Known is true for exactly these four (case-sensitive).
inline constexpr std::string_view kOutcomeApproved = "approved";
inline constexpr std::string_view kOutcomeDenied = "denied";
inline constexpr std::string_view kOutcomeExpired = "expired";
inline constexpr std::string_view kOutcomeCancelled = "cancelled";
bool KnownOutcome(std::string_view outcome);

// JSON: "type", "v", "hold_id", "digest", "budget_ms"; all always.
struct ApprovalWait {
  std::string type;
  std::int64_t v = 0;
  std::string hold_id;
  std::string digest;
  std::int64_t budget_ms = 0;

  bool operator==(const ApprovalWait&) const = default;
};

// Type "approval_wait", v 1, and the given hold id, digest and budget.
ApprovalWait NewApprovalWait(std::string hold_id, std::string digest, std::int64_t budget_ms);

// JSON: "type", "v", "hold_id", "digest", "outcome" always; "reason" when not
// empty; "guidance" when present; "decided_by", "method" when not empty.
struct ApprovalResult {
  std::string type;
  std::int64_t v = 0;
  std::string hold_id;
  std::string digest;
  std::string outcome;
  std::string reason;
  std::optional<Guidance> guidance;
  std::string decided_by;
  std::string method;

  // Type "approval_result", v 1, the hold's non-empty id and digest equal to
  // hold_id and digest, and a known outcome.
  bool ValidFor(const Hold& hold) const;
  bool ValidFor(const std::optional<Hold>& hold) const;
  // ValidFor and outcome "approved".
  bool ApprovedFor(const Hold& hold) const;
  bool ApprovedFor(const std::optional<Hold>& hold) const;
  bool operator==(const ApprovalResult&) const = default;
};

Result<std::string> MarshalApprovalWait(const ApprovalWait& w);
Status UnmarshalApprovalWait(std::string_view body, ApprovalWait* out);
Result<std::string> MarshalApprovalResult(const ApprovalResult& r);
Status UnmarshalApprovalResult(std::string_view body, ApprovalResult* out);

}  // namespace tovra::hookwire
