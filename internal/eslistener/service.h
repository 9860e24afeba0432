// The daemon's endpoint listener service: it starts the tasks that consume
// the listener's channels (the attribution sequencer and four endpoint drain
// workers, the flow, HTTP and filter-flow drains, the three heartbeat drains)
// and the liveness watchdog with its reviver, and at shutdown stops the
// listener, waits a bounded time for the endpoint pipeline to empty, flushes
// file telemetry and closes the event coalescer.
//
// On this build the listener never receives a frame: every drain waits idle
// until Stop closes its channel; the watchdog still ticks (and ends with the
// service), and the reviver refuses for want of a console user.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/eslistener/delivery_loss.h"
#include "internal/eslistener/drain_exits.h"
#include "internal/eslistener/listener.h"
#include "internal/eslistener/liveness.h"
#include "internal/eslistener/markers.h"
#include "internal/eslistener/reviver.h"
#include "internal/eslistener/sysext_evidence.h"
#include "internal/task/context.h"

namespace tovra::eslistener {

inline constexpr int kDrainWorkers = 4;
inline constexpr std::chrono::seconds kReviverCooldown{300};
inline constexpr std::chrono::seconds kFinishDrainWait{10};
inline constexpr std::chrono::seconds kWatchdogEvery{5};
inline constexpr std::chrono::seconds kFilterCheckEvery{15};

using HandOff = task::BoundedQueue<ESEvent>;

struct ServiceConfig {
  // The daemon configuration's watchdog switch and recover window; a daemon
  // without a configuration leaves both unset (no watchdog relaunches).
  bool have_config = false;
  bool watchdog_enabled = true;
  std::int64_t recover_window_seconds = 45;
  // The data folder: the delivery-loss state lives there (empty: memory only).
  std::string data_dir;
};

// What the service calls of the rest of the daemon. Every member may be
// empty; the empty ones do nothing.
struct ServiceHooks {
  // The process scanner as the watchdog's active-agent counter.
  std::shared_ptr<ActiveCounter> active_counter;
  MarkerSinks markers;
  // The attribution sequencer: reads the listener's events, applies them to
  // the incarnation registry and passes each on; must close `out` when `in`
  // closes. Empty: passes every event on unchanged.
  std::function<void(Channel<ESEvent>& in, HandOff& out)> sequencer;
  // One endpoint drain worker over the hand-off channel, booking each
  // frame's exit in its shard. Empty: takes each frame and books it as
  // naming no exit.
  std::function<void(HandOff& in, DrainShard& shard)> drain_worker;
  // Notes of the endpoint heartbeat for the kernel policy, the noise mutes
  // and the read pre-filter.
  std::function<void(const kernelpolicy::AuthReport&)> note_kernel_heartbeat;
  std::function<void(const ESHeartbeat&)> note_kernel_mute_beat;
  std::function<void(const ESHeartbeat&)> note_peer_beat;
  // The reviver's console-user and relaunch steps (default: none on this build).
  Reviver::Seams reviver_seams;
  // Run at Stop after the drains: flush file telemetry, close the coalescer.
  std::function<void()> flush_file_telemetry;
  std::function<void()> close_coalescer;
};

class ESListenerService {
 public:
  ESListenerService(std::shared_ptr<Listener> listener, ServiceConfig cfg, ServiceHooks hooks,
                    clock::Clock& clock = clock::System());
  ~ESListenerService();
  ESListenerService(const ESListenerService&) = delete;
  ESListenerService& operator=(const ESListenerService&) = delete;

  // Starts the listener, then every task. stop ends the watchdog too.
  Status Start(const task::Context& stop);
  // Stops the listener and waits at most kFinishDrainWait for the sequencer,
  // the drain workers and the heartbeat drain; returns the listener's result.
  // Once; a started service is stopped by its destructor otherwise.
  Status Stop();

  Reviver* reviver() { return reviver_.get(); }
  Nanos RecoverWindow() const { return recover_window_; }
  Listener& listener() { return *listener_; }
  ESLiveness& es_liveness() { return es_; }
  NELiveness& ne_liveness() { return ne_; }
  FilterLiveness& filter_liveness() { return filter_; }
  DeliveryLossLedger& delivery_loss() { return loss_; }
  DrainLedger& drain_ledger() { return drain_; }
  SysextReviveEvidence& sysext_evidence() { return sysext_; }
  MarkerWriter& markers() { return markers_; }

  // One heartbeat of each drain, and one pass of the watchdog and of the
  // filter drain's check, as the running tasks do them.
  void HandleESHeartbeat(const ESHeartbeat& hb);
  void HandleNEHeartbeat(const NEHeartbeat& hb);
  void HandleFilterHeartbeat(const NEFilterHeartbeat& hb);
  void FilterTick();
  void WatchdogTick(Mono now, Mono watchdog_start);

  // The watchdog loop has returned (on the run's stop or at Stop).
  bool WatchdogEnded() const { return watchdog_ended_.load(); }
  // Tests only: the drain wait at Stop.
  void SetFinishWaitForTesting(std::chrono::nanoseconds d) { finish_wait_ = d; }
  // Seams of the revive gate's evidence (default: the system-extension
  // registry's answers).
  EvidenceFn ne_cold_start, es_cold_start, ne_awaiting_approval, es_awaiting_approval;

 private:
  class Group;
  void DrainESHeartbeats();
  void DrainNEHeartbeats();
  void DrainFilterHeartbeats(std::stop_token stop);
  void Watchdog(std::stop_token stop);

  std::shared_ptr<Listener> listener_;
  ServiceConfig cfg_;
  ServiceHooks hooks_;
  clock::Clock& clock_;
  std::unique_ptr<Reviver> reviver_;
  Nanos recover_window_{0};
  ESLiveness es_;
  NELiveness ne_;
  FilterLiveness filter_;
  DeliveryLossLedger loss_;
  DrainLedger drain_;
  SysextReviveEvidence sysext_;
  MarkerWriter markers_;
  std::chrono::nanoseconds finish_wait_{kFinishDrainWait};

  std::unique_ptr<HandOff> hand_off_;
  std::shared_ptr<Group> seq_wg_, drain_wg_;
  std::vector<std::jthread> tracked_, untracked_;
  std::jthread watchdog_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> run_stop_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> watchdog_ended_{false};
};

}  // namespace tovra::eslistener
