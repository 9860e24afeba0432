#include "internal/eslistener/service.h"

#include <fmt/format.h>

#include "internal/log/log.h"
#include "internal/textfmt/duration.h"

namespace tovra::eslistener {

// A wait group: tasks add themselves, Stop waits for them to end.
class ESListenerService::Group {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

namespace {

// Sleeps d, or less when stop is requested: false then.
bool WaitTick(std::stop_token stop, std::chrono::nanoseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

ESListenerService::ESListenerService(std::shared_ptr<Listener> listener, ServiceConfig cfg, ServiceHooks hooks,
                                     clock::Clock& clock)
    : listener_(std::move(listener)),
      cfg_(std::move(cfg)),
      hooks_(std::move(hooks)),
      clock_(clock),
      reviver_(cfg_.have_config && cfg_.watchdog_enabled ? std::make_unique<Reviver>(kReviverCooldown, clock, hooks_.reviver_seams)
                                                         : nullptr),
      recover_window_(reviver_ ? Nanos(std::chrono::seconds(cfg_.recover_window_seconds)) : Nanos(0)),
      loss_(clock),
      sysext_(&ReadSystemExtensionList, clock),
      markers_(clock, hooks_.markers, &ne_, reviver_.get()),
      seq_wg_(std::make_shared<Group>()),
      drain_wg_(std::make_shared<Group>()) {
  ne_cold_start = [this] { return sysext_.ColdStartEvidenceNE(); };
  es_cold_start = [this] { return sysext_.ColdStartEvidenceES(); };
  ne_awaiting_approval = [this] { return sysext_.AwaitingUserApproval(kNEBundleID); };
  es_awaiting_approval = [this] { return sysext_.AwaitingUserApproval(kESBundleID); };
}

ESListenerService::~ESListenerService() {
  // The drains end when Stop closes the listener's channels.
  if (started_.load() && !stopped_.load()) (void)Stop();
  watchdog_.request_stop();
  if (started_.load()) {
    for (auto& t : untracked_) {
      if (t.joinable()) t.join();
    }
    for (auto& t : tracked_) {
      if (t.joinable()) t.join();
    }
  }
}

Status ESListenerService::Start(const task::Context& stop) {
  if (auto st = listener_->Start(); !st) return st;
  started_ = true;
  log::Info("ES event listener active (drain workers={})", kDrainWorkers);

  hand_off_ = std::make_unique<HandOff>(1);
  seq_wg_->Add();
  tracked_.emplace_back([this] {
    if (hooks_.sequencer) {
      hooks_.sequencer(listener_->Events(), *hand_off_);
    } else {
      while (auto ev = listener_->Events().Receive(std::stop_token())) {
        if (!hand_off_->Send(task::Background(), std::move(*ev))) break;
      }
    }
    hand_off_->Close();
    seq_wg_->Done();
  });
  for (int i = 0; i < kDrainWorkers; ++i) {
    drain_wg_->Add();
    tracked_.emplace_back([this] {
      DrainShard& shard = drain_.Worker();
      if (hooks_.drain_worker) {
        hooks_.drain_worker(*hand_off_, shard);
      } else {
        while (auto ev = hand_off_->Receive(std::stop_token())) shard.Book(ev->type, 0);
      }
      drain_wg_->Done();
    });
  }
  // The flow, HTTP and filter-flow drains belong to the event lanes; until
  // then each takes its channel until it closes.
  untracked_.emplace_back([this] {
    while (listener_->NEFlowEvents().Receive(std::stop_token())) {
    }
  });
  untracked_.emplace_back([this] {
    while (listener_->NEHTTPEvents().Receive(std::stop_token())) {
    }
  });
  untracked_.emplace_back([this] { DrainNEHeartbeats(); });
  drain_wg_->Add();
  tracked_.emplace_back([this] {
    DrainESHeartbeats();
    drain_wg_->Done();
  });
  untracked_.emplace_back([this](std::stop_token st) { DrainFilterHeartbeats(st); });
  untracked_.emplace_back([this] {
    while (listener_->NEFilterFlows().Receive(std::stop_token())) {
    }
  });
  watchdog_ = std::jthread([this](std::stop_token st) { Watchdog(st); });
  run_stop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      stop.stop_token(), std::function<void()>([this] { watchdog_.request_stop(); }));
  return {};
}

Status ESListenerService::Stop() {
  if (stopped_.exchange(true)) return {};
  Status result = listener_->Stop();
  watchdog_.request_stop();
  const auto deadline = std::chrono::steady_clock::now() + finish_wait_;
  if (!seq_wg_->WaitUntil(deadline) || !drain_wg_->WaitUntil(deadline)) {
    log::Warn(
        "ES attribution sequencer, drain workers, or the heartbeat drain's final delivery-loss save, still running {} "
        "after the listener closed; flushing file telemetry anyway (late events emit individually; a save abandoned "
        "here leaves older marks, and the next daemon books that loss again)",
        textfmt::FormatDuration(finish_wait_));
  }
  if (hooks_.flush_file_telemetry) hooks_.flush_file_telemetry();
  if (hooks_.close_coalescer) hooks_.close_coalescer();
  return result;
}

void ESListenerService::DrainESHeartbeats() {
  loss_.Configure(cfg_.data_dir.empty() ? std::string()
                                        : cfg_.data_dir + "/" + std::string(kDeliveryLossFile));
  es_.SetControlPeerSource([l = listener_.get()] { return l->ControlPeerID(); });
  while (auto hb = listener_->ESHeartbeats().Receive(std::stop_token())) HandleESHeartbeat(*hb);
  loss_.Shutdown();
}

void ESListenerService::HandleESHeartbeat(const ESHeartbeat& hb) {
  if (hb.auth && hooks_.note_kernel_heartbeat) hooks_.note_kernel_heartbeat(*hb.auth);
  if (hooks_.note_kernel_mute_beat) hooks_.note_kernel_mute_beat(hb);
  const auto beat = es_.RecordBeat(clock_.Now().mono, listener_->ESHeartbeatDrops(), hb);
  if (es_.RecordPeerBeat(listener_->ControlPeerID(), hb) && hooks_.note_peer_beat) hooks_.note_peer_beat(hb);
  loss_.Book(hb);
  if (beat.first) {
    markers_.Write(kLayerES, "es_up",
                   fmt::format("rss_mb={} watched_processes={} buffer_depth={}", hb.rss_mb, hb.watched_processes,
                               hb.buffer_depth));
    if (reviver_) reviver_->NoteRecovered("es");
  } else if (beat.after_outage) {
    markers_.Write(kLayerES, "es_recovered",
                   fmt::format("down_for={} rss_mb={} watched_processes={}", WholeSeconds(beat.down_for), hb.rss_mb,
                               hb.watched_processes));
    if (reviver_) reviver_->NoteRecovered("es");
  }
}

void ESListenerService::DrainNEHeartbeats() {
  while (auto hb = listener_->NEHeartbeats().Receive(std::stop_token())) HandleNEHeartbeat(*hb);
}

void ESListenerService::HandleNEHeartbeat(const NEHeartbeat& hb) {
  const auto o = ne_.RecordBeat(clock_.Now().mono, hb);
  if (o.first) {
    markers_.Write(kLayerNE, "ne_up", fmt::format("extension_pid={} uptime={}s", hb.extension_pid, hb.uptime_seconds));
    if (reviver_) reviver_->NoteRecovered("ne");
    return;
  }
  if (o.restarted) {
    markers_.Write(kLayerNE, "ne_restarted",
                   fmt::format("old_pid={} new_pid={} uptime={}s", o.old_pid, hb.extension_pid, hb.uptime_seconds));
  }
  if (o.recovered) {
    markers_.Write(kLayerNE, "ne_recovered",
                   fmt::format("down_for={} extension_pid={}", WholeSeconds(o.down_for), hb.extension_pid));
    if (reviver_) reviver_->NoteRecovered("ne");
  }
  if (o.skew) {
    log::Warn(
        "NE flow counters are INCONSISTENT (skew={}): intercepted={} completed={} active={} observed={}. active is "
        "maintained as intercepted-completed, so a negative skew means MORE completions than interceptions have been "
        "recorded — a completion handler firing twice, or without a matching interception",
        *o.skew, hb.flows_intercepted, hb.flows_completed, hb.active_flows, hb.flows_observed);
  }
}

void ESListenerService::DrainFilterHeartbeats(std::stop_token) {
  auto next_tick = std::chrono::steady_clock::now() + kFilterCheckEvery;
  for (;;) {
    auto& ch = listener_->NEFilterHeartbeats();
    auto hb = ch.Receive(next_tick);
    if (hb) {
      HandleFilterHeartbeat(*hb);
      continue;
    }
    if (ch.Closed()) return;
    FilterTick();
    next_tick = std::chrono::steady_clock::now() + kFilterCheckEvery;
  }
}

void ESListenerService::FilterTick() {
  const Mono now = clock_.Now().mono;
  auto s = filter_.CheckSilence(now, ne_.IsBeating(now), kFilterSilence);
  if (!s) return;
  markers_.Write(kLayerNE, "ne_filter_silent",
                 fmt::format("extension_pid={} silence={} — the filter stopped reporting while the extension is still "
                             "alive (the transparent proxy is still beating), so the content filter was either "
                             "disabled or has stopped running; its counters are unobservable until it returns",
                             s->pid, WholeSeconds(s->silence)));
}

void ESListenerService::HandleFilterHeartbeat(const NEFilterHeartbeat& hb) {
  const Mono now = clock_.Now().mono;
  const auto o = filter_.Apply(now, listener_->NEFilterBeatDrops(), hb);
  const std::string counters = FilterCountersDetail(hb);
  if (o.resumed) {
    markers_.Write(kLayerNE, "ne_filter_resumed",
                   fmt::format("extension_pid={} after_silence={} {}", hb.extension_pid, WholeSeconds(o.silent_for),
                               counters));
  }
  if (o.first) {
    markers_.Write(kLayerNE, "ne_filter_up",
                   fmt::format("extension_pid={} uptime={}s {}", hb.extension_pid, hb.uptime_seconds, counters));
    return;
  }
  if (o.restarted) {
    markers_.Write(kLayerNE, "ne_filter_restarted",
                   fmt::format("old_pid={} new_pid={} uptime={}s", o.old_pid, hb.extension_pid, hb.uptime_seconds));
  }
  if (o.blind_already_reported || o.stalled_for < kFilterStall) return;
  const auto [advancing, age] = ne_.FlowsAdvancing(now, kFilterStall);
  if (!advancing) return;
  filter_.LatchBlind(hb.extension_pid);
  markers_.Write(kLayerNE, "ne_filter_blind",
                 fmt::format("extension_pid={} flows_seen={} stalled_for={} while the transparent proxy started a NEW "
                             "flow within {} (proxy last advanced {} ago) — the filter is running and being handed no "
                             "flows; {}",
                             hb.extension_pid, hb.flows_seen, WholeSeconds(o.stalled_for), WholeSeconds(kFilterStall),
                             WholeSeconds(age), counters));
}

void ESListenerService::Watchdog(std::stop_token stop) {
  const Mono start = clock_.Now().mono;
  while (WaitTick(stop, kWatchdogEvery)) WatchdogTick(clock_.Now().mono, start);
  watchdog_ended_ = true;
}

namespace {

std::string ReasonLabel(std::string_view prefix, const std::string& reason, bool seen) {
  if (reason.empty()) return "";
  if (reason == "zombie") return std::string(prefix) + "_zombie";
  return std::string(prefix) + (seen ? "_down" : "_never_seen");
}

}  // namespace

void ESListenerService::WatchdogTick(Mono now, Mono watchdog_start) {
  const NELiveness::DownCheck ne = ne_.CheckDown(now, kDownThreshold);
  if (ne.newly_down) {
    markers_.Write(kLayerNE, "ne_down", fmt::format("silence={} last_pid={}", WholeSeconds(ne.silence), ne.pid));
    log::Error("NE extension appears down: no heartbeat for {}{}", WholeSeconds(ne.silence),
               markers_.DuringReviveNote(now));
  }
  const auto [es_silence, es_down] = es_.CheckDown(now, kDownThreshold);
  if (es_down) {
    markers_.Write(kLayerES, "es_down",
                   fmt::format("silence={} beats_seen={}", WholeSeconds(es_silence), es_.BeatCount()));
    log::Error("ES extension appears down: no heartbeat for {}{}", WholeSeconds(es_silence),
               markers_.DuringReviveNote(now));
  }
  ExtensionRelauncher* relauncher = reviver_.get();
  if (relauncher == nullptr || recover_window_ <= Nanos(0)) return;
  ActiveCounter* counter = hooks_.active_counter.get();
  const ReviveDecision ne_d = ne_.Decide(now, counter, recover_window_, kZombieThreshold, watchdog_start,
                                         ne_cold_start, ne_awaiting_approval);
  const ReviveDecision es_d =
      es_.Decide(now, counter, recover_window_, watchdog_start, es_cold_start, es_awaiting_approval,
                 [l = listener_.get()] { return l->ESHeartbeatDrops(); });
  ne_.SetBlockedBy(ne_d.blocked_by);
  es_.SetBlockedBy(es_d.blocked_by);
  if (!ne_d.blocked_by.empty()) relauncher->RecordSuppression(ne_d.blocked_by);
  if (!es_d.blocked_by.empty()) relauncher->RecordSuppression(es_d.blocked_by);
  if (ne_d.reason.empty() && es_d.reason.empty()) return;
  std::string reason = ReasonLabel("ne", ne_d.reason, ne.seen);
  const std::string es_label = ReasonLabel("es", es_d.reason, es_.Booted());
  if (!es_label.empty()) reason += (reason.empty() ? "" : "+") + es_label;
  if (!relauncher->TryRelaunch(reason)) return;
  if (!ne_d.reason.empty()) {
    ne_.StampRevive(now);
    markers_.Write(kLayerNE, "ne_revive_attempted", ne_d.detail);
  }
  if (!es_d.reason.empty()) {
    es_.StampRevive(now);
    markers_.Write(kLayerES, "es_revive_attempted", es_.ReviveDetail(es_d.reason, watchdog_start, now));
  }
}

}  // namespace tovra::eslistener
