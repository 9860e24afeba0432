// The daemon's side of a hook's approval wait before a waiter runs: which
// wait frames are served at all, which are refused with a cancelled result,
// and the cause code of each refusal.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "pkg/hookwire/approval.h"

namespace tovra::approval::runtime {

inline constexpr int kWaiterSlots = 64;
// The longest wait a hook may ask for (10 minutes).
inline constexpr std::int64_t kMaxWaitBudgetMs = 600000;
inline constexpr std::size_t kMaxHoldIDBytes = 64;
inline constexpr std::size_t kMaxDigestBytes = 128;

// The wait request, or none when the frame is out of contract (does not
// decode, type or version wrong, hold id or digest empty or too long): such
// a frame is not answered at all.
std::optional<hookwire::ApprovalWait> ParseWaitRequest(std::string_view body);

// Whether budget_ms is in (0, 10 minutes].
bool WaitBudgetValid(std::int64_t budget_ms);

// The refusal code of the broker's attach error, by the error's identity:
// "unknown_hold", "peer_rejected", "digest_mismatch", "waiter_exists",
// "bad_budget" or "refused".
std::string WaitRefusalReason(const Error& err);

// The result that refuses a wait: outcome "cancelled", method "none".
hookwire::ApprovalResult CancelledResult(std::string_view hold_id, std::string_view digest, std::string_view reason);

// A counting semaphore taken without waiting.
class WaiterSlots {
 public:
  explicit WaiterSlots(int n = kWaiterSlots) : free_(n) {}
  bool TryTake();
  void Give();
  int Free() const;

 private:
  mutable std::mutex mu_;
  int free_;
};

}  // namespace tovra::approval::runtime
