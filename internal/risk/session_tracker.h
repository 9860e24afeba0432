// Per-session list of the most recent actions with their times: the event
// lane reads them back as a call's preceding actions, the risk engine asks it
// for delegation bursts. Keys come from traffic, so at most kMaxTrackedKeys
// are kept (the least recently active evicted) and idle keys are swept by a
// background task that stops with the tracker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/risk/behavior_tracker.h"

namespace tovra::risk {

inline constexpr int kDefaultMaxActions = 20;
inline constexpr std::chrono::seconds kDefaultSessionWindow{1800};
inline constexpr std::chrono::seconds kDelegationBurstWindow{10};
inline constexpr int kDelegationBurstThreshold = 15;

struct BurstResult {
  int count = 0;
  bool burst = false;
};

class SessionTracker {
 public:
  // max_actions <= 0 gives 20, window <= 0 gives 30 minutes. start_sweep
  // starts the cleanup task (one pass per window, real time); tests drive
  // Sweep themselves. clock must outlive the tracker.
  SessionTracker(clock::Clock& clock, int max_actions = 0, std::chrono::nanoseconds window = {},
                 bool start_sweep = true);
  // Stops and joins the cleanup task.
  ~SessionTracker();
  SessionTracker(const SessionTracker&) = delete;
  SessionTracker& operator=(const SessionTracker&) = delete;

  void Record(std::string_view key, std::string_view action);
  // Actions recorded after now minus the window, oldest first.
  std::vector<std::string> Recent(std::string_view key);
  // Actions in the last 10 seconds when the key holds at least 15; burst at 15.
  BurstResult DetectDelegationBurst(std::string_view key);
  // Recent actions per second between the first and the last recent one.
  double ActionRate(std::string_view key);
  // 0 to 0.5: how closely a's latest action before b's first precedes it.
  double TemporalCorrelation(std::string_view a, std::string_view b);

  // Removes every key whose last action has left the window.
  void Sweep();
  // Stops the cleanup task and waits for it; idempotent.
  void Stop();
  std::size_t Size();
  int max_actions() const { return max_actions_; }
  std::chrono::nanoseconds window() const { return window_; }

 private:
  using Mono = std::chrono::steady_clock::time_point;
  struct Window {
    std::deque<std::string> actions;
    std::deque<Mono> times;
  };
  void Loop(std::stop_token stop);

  clock::Clock& clock_;
  const int max_actions_;
  const std::chrono::nanoseconds window_;
  std::shared_mutex mu_;
  std::unordered_map<std::string, Window> sessions_;
  std::mutex wait_mu_;
  std::condition_variable_any wake_;
  std::jthread sweeper_;  // last: joined before the members it uses go
};

}  // namespace tovra::risk
