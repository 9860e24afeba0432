// The approval-hold circuit breaker. When an agent kills a hook that was
// holding a call for a human, the hook fails open and the call runs; from
// then on holds for that console user and agent are refused until onboarding
// repairs the agent's hook settings and clears the pair. Tripped pairs live
// in "approval-breaker.json" in the data folder, shared by the daemon and the
// commands that clear it; every change re-reads the file first under an
// advisory lock of "approval-breaker.json.lock" and replaces it atomically.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::approval {

inline constexpr std::string_view kBreakerFile = "approval-breaker.json";

class ApprovalBreaker {
 public:
  // Never fails: an unreadable file makes every pair count as tripped.
  static ApprovalBreaker Open(std::string_view data_dir);
  ApprovalBreaker(ApprovalBreaker&& other) noexcept;

  bool Tripped(std::string_view user, std::string_view harness);
  Status Trip(std::string_view user, std::string_view harness, std::chrono::system_clock::time_point at);
  // The number of pairs cleared (an empty user: every user's), or -1 when
  // the file was unreadable and has been reset whole.
  Result<int> ResetHarness(std::string_view user, std::string_view harness);
  // -1 while the file is unreadable.
  int Count();
  void Refresh();

 private:
  explicit ApprovalBreaker(std::string dir) : dir_(std::move(dir)) {}
  void AdoptLocked(std::string bytes);
  void RefreshLocked();
  Status PersistLocked();
  std::string Path() const;
  // The advisory lock shared by every process that changes the file.
  std::string LockPath() const;

  std::string dir_;
  std::mutex mu_;
  std::map<std::string, std::string> tripped_;  // user \0 harness -> RFC 3339 time
  bool broken_ = false;
  std::string disk_;
};

// Opens the breaker of data_dir and clears harness for user (every user when
// empty); for commands that run beside the daemon.
Result<int> ResetApprovalBreakerFor(std::string_view data_dir, std::string_view user, std::string_view harness);

}  // namespace tovra::approval
