// How long the accept loop has been starved of handler slots. A saturation
// run is a stretch of slot waits whose gaps are at most one second; it is
// current while the loop waits and for one second after the last wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/clock/clock.h"

namespace tovra::hooklistener {

// Concurrent connection handlers of one listener.
inline constexpr int kHookSlots = 256;

inline constexpr std::chrono::seconds kSaturationGap{1};
// A run longer than this (ten seconds or more) is a capture-health issue.
inline constexpr std::chrono::nanoseconds kSaturationIssueAfter{9'999'999'999};

// One capture-health issue of a lane.
struct LaneIssue {
  std::string severity;  // "error"
  std::string category;  // the lane: "agent_hook"
  std::string message;
  std::chrono::system_clock::time_point since;  // omitted when zero
  std::int64_t duration_seconds = 0;           // omitted when 0
};

class HookSaturation {
 public:
  explicit HookSaturation(clock::Clock& clk = clock::System()) : clk_(clk) {}
  HookSaturation(const HookSaturation&) = delete;
  HookSaturation& operator=(const HookSaturation&) = delete;

  void BeginWait(clock::Time now);
  void EndWait(clock::Time now);
  // Forgets the run.
  void Stop();
  // The current run's start and the time it was read at; nothing without a run.
  std::optional<std::pair<clock::Time, clock::Time>> SinceNow();
  // The "agent_hook" issue for a run that began at since, seen at now.
  static std::optional<LaneIssue> IssueFor(const std::optional<std::pair<clock::Time, clock::Time>>& run);
  // IssueFor(SinceNow()): the lane condition of "agent_hook".
  std::optional<LaneIssue> IssueNow() { return IssueFor(SinceNow()); }

  clock::Clock& clk() { return clk_; }

 private:
  std::optional<clock::Time> SinceLocked(clock::Time now) const;

  clock::Clock& clk_;
  std::mutex mu_;
  std::optional<clock::Time> run_start_;
  int waiting_ = 0;  // accept loops waiting for a slot now
  std::optional<clock::Time> last_wait_end_;
};

}  // namespace tovra::hooklistener
