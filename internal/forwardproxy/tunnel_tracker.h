// Inferring new agents from the timing and concurrency of the CONNECT
// tunnels one client opens: a late tunnel beside running ones, a burst above
// the learnt baseline, a return after a long pause, and a tunnel whose
// requests name another model than the client first used. Every call and the
// cleanup serialise on one lock; the identity resolver is called with it held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/forwardproxy/identity_resolver.h"
#include "internal/lru/lru_map.h"

namespace tovra::forwardproxy {

// The tracker key: client address without port, ":", the User-Agent's tool
// word or "_unknown", then ":" and the provider and ":" and the client PID
// when known.
std::string TrackerKey(std::string_view client_addr, std::string_view user_agent, std::string_view provider,
                       std::int64_t pid);

class TunnelTracker {
 public:
  // Keys are chosen by whoever connects (address, User-Agent token): the
  // tracker keeps this many, the least recently used going first.
  static constexpr std::size_t kMaxKeys = 4096;
  static constexpr std::chrono::minutes kCleanupEvery{10};
  static constexpr std::chrono::hours kIdleExpiry{1};

  // A burst window of 0 or less is 2000 ms. start_cleanup runs the cleanup
  // every 10 minutes until Stop or destruction.
  TunnelTracker(std::int64_t burst_window_ms, clock::Clock& clk = clock::System(), bool start_cleanup = true);
  ~TunnelTracker();
  TunnelTracker(const TunnelTracker&) = delete;
  TunnelTracker& operator=(const TunnelTracker&) = delete;

  struct Resolution {
    IdentityPtr identity;       // may be absent
    std::string parent_agent_id;  // empty when none
    bool is_new = false;
  };
  Resolution Resolve(std::string_view key, IdentityPtr given, IdentityResolver* resolver, std::string_view user_agent,
                     bool has_parent_trace);
  IdentityPtr ParentIdentity(std::string_view key);
  void Release(std::string_view key);
  void ConfirmModel(std::string_view key, std::string_view agent_id, std::string_view model);

  struct Split {
    bool split = false;
    IdentityPtr parent;
    std::string parent_model;
  };
  Split DetectModelSplit(std::string_view key, std::string_view tunnel_id, std::string_view model);
  // The number of the next child of the key (the model-split path).
  std::int64_t NextChildNumber(std::string_view key);

  struct Counts {
    int active = 0, peak = 0, baseline = 0;
    bool baseline_set = false;
  };
  std::optional<Counts> CountsOf(std::string_view key);

  // Deletes every key with no open tunnel last seen over an hour ago.
  void Cleanup();
  void Stop();
  std::size_t Keys();

 private:
  struct PendingChild {
    IdentityPtr identity;
    bool confirmed = false;
  };
  struct State {
    int active_tunnels = 0;
    std::chrono::steady_clock::time_point last_connect{}, last_seen{}, first_connect{};
    std::optional<std::chrono::steady_clock::time_point> session_end;
    IdentityPtr parent_id, current_id;
    std::int64_t child_count = 0;
    std::int64_t peer_count = 0;
    int peak_tunnels = 0;
    bool baseline_set = false;
    int baseline = 0;
    std::string parent_model;
    std::vector<PendingChild> pending_children;
    std::set<std::string, std::less<>> split_tunnels;
  };

  Resolution ResolveNewAgent(std::string_view key, State& st, IdentityResolver* resolver, std::string_view user_agent,
                             bool has_parent_trace, std::chrono::nanoseconds since);
  void CleanupLoop(std::stop_token stop);

  clock::Clock& clock_;
  const std::chrono::milliseconds burst_window_;
  std::mutex mu_;
  lru::Map<std::string, State> state_{kMaxKeys};
  std::mutex wake_mu_;
  std::condition_variable_any wake_;
  std::jthread cleanup_;
};

bool IsModelDivergence(std::string_view parent_model, std::string_view model);

}  // namespace tovra::forwardproxy
