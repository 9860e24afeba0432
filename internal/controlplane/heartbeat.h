// The heartbeat service: about once a minute after registration, tells the
// control plane that this host is alive and how well it is protected, and
// applies the answer: the signed pack refresh, or the legacy policies.
//
// This build has no tenant pin, no remote command runner, no self-heal and
// no posture blocks beyond the self-check: every answer is admitted, pending
// commands are not claimed and answer domains are ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/clock/clock.h"
#include "internal/cloud/enforcer.h"
#include "internal/controlplane/ports.h"
#include "internal/controlplane/wait.h"
#include "internal/packflag/state.h"
#include "internal/tamper/status.h"

namespace tovra::controlplane {

struct HeartbeatDeps {
  HeartbeatSender* client = nullptr;
  cloud::Enforcer* enforcer = nullptr;  // the legacy policy evaluator
  const Readiness* ready = nullptr;     // the registration service's
  std::string version;
  std::chrono::system_clock::time_point start_time{};
  // The forwarder's total of events enqueued on both lanes since start.
  std::function<std::int64_t()> events_enqueued;
  // Agent processes the scanner saw; empty: 0.
  std::function<int()> active_agents;
  // The posture self-check.
  std::function<tamper::Status()> posture;
  // Present only with policy_source "pack": the signed pack refresh.
  std::function<void()> refresh_policy;
  std::function<void()> on_tick;
  std::function<std::optional<std::string>()> device_key;
  // The local API server's heartbeat ledger; empty while it is absent.
  std::function<void()> record_success;
  std::function<void(int status, const Error& err)> record_failure;
  // Given the tenant's pack-enforcement flag of every answer that states
  // one (any value but unstated); empty while the local API is absent.
  std::function<void(packflag::State)> record_pack_enforcement;
  clock::Clock* clock = nullptr;
  SleepFn sleep;
};

class HeartbeatService {
 public:
  explicit HeartbeatService(HeartbeatDeps deps);
  ~HeartbeatService();
  HeartbeatService(const HeartbeatService&) = delete;
  HeartbeatService& operator=(const HeartbeatService&) = delete;

  void Start();
  void Stop();

  // One tick with the consecutive-failure counter.
  void Tick(int& failures);
  // The delay after a tick: 60 s, doubled per failure up to 300 s, with the
  // wall-clock jitter of -15 s to +15 s, never below 10 s.
  std::chrono::nanoseconds NextDelay(int failures) const;
  std::int64_t EventsToday();
  void RefreshLegacyPolicies(const std::string& answer_hash);

 private:
  void Loop(std::stop_token stop);
  std::chrono::nanoseconds Jitter() const;

  HeartbeatDeps d_;
  clock::Clock& clock_;
  std::mutex daily_mu_;
  std::chrono::system_clock::time_point daily_day_{};
  std::int64_t daily_baseline_ = 0;
  std::jthread loop_;
};

// Whether the legacy policies must be fetched again.
bool PolicyRefetchNeeded(const std::string& answer_hash, const std::string& held_hash, bool confirmed);

}  // namespace tovra::controlplane
