#include "internal/approval/runtime/wait_request.h"

#include "internal/approval/errors.h"

namespace tovra::approval::runtime {

std::optional<hookwire::ApprovalWait> ParseWaitRequest(std::string_view body) {
  hookwire::ApprovalWait w;
  if (!hookwire::UnmarshalApprovalWait(body, &w)) return std::nullopt;
  if (w.type != hookwire::kApprovalWaitType || w.v != 1) return std::nullopt;
  if (w.hold_id.empty() || w.hold_id.size() > kMaxHoldIDBytes) return std::nullopt;
  if (w.digest.empty() || w.digest.size() > kMaxDigestBytes) return std::nullopt;
  return w;
}

bool WaitBudgetValid(std::int64_t budget_ms) { return budget_ms > 0 && budget_ms <= kMaxWaitBudgetMs; }

std::string WaitRefusalReason(const Error& err) {
  if (Is(err, kErrUnknownHold)) return "unknown_hold";
  if (Is(err, kErrWaiterPeer)) return "peer_rejected";
  if (Is(err, kErrWaiterDigest)) return "digest_mismatch";
  if (Is(err, kErrWaiterExists)) return "waiter_exists";
  if (Is(err, kErrWaiterBudget)) return "bad_budget";
  return "refused";
}

hookwire::ApprovalResult CancelledResult(std::string_view hold_id, std::string_view digest, std::string_view reason) {
  hookwire::ApprovalResult r;
  r.type = std::string(hookwire::kApprovalResultType);
  r.v = 1;
  r.hold_id = std::string(hold_id);
  r.digest = std::string(digest);
  r.outcome = std::string(hookwire::kOutcomeCancelled);
  r.reason = std::string(reason);
  r.method = "none";
  return r;
}

bool WaiterSlots::TryTake() {
  std::lock_guard lock(mu_);
  if (free_ <= 0) return false;
  --free_;
  return true;
}

void WaiterSlots::Give() {
  std::lock_guard lock(mu_);
  ++free_;
}

int WaiterSlots::Free() const {
  std::lock_guard lock(mu_);
  return free_;
}

}  // namespace tovra::approval::runtime
