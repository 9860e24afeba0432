// Run of the daemon hub: services, the two direct listeners, the hook lane
// and the background loops, then the wait for a stop and the one shutdown.
#include <iostream>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "internal/daemon/daemon_app.h"
#include "internal/daemon/daemon_diagnostics.h"
#include "internal/daemon/daemon_services.h"
#include "internal/daemon/local_mode.h"
#include "internal/daemon/memory_limit.h"
#include "internal/otelrecv/lane_service.h"
#include "internal/daemon/pprof_listener.h"
#include "internal/daemon/readiness_notify.h"
#include "internal/daemon/stop_signals.h"
#include "internal/log/log.h"

namespace tovra::daemon {
namespace {

constexpr std::chrono::seconds kHookDrainBudget{4};
constexpr std::chrono::minutes kSecretScanCacheLogEvery{15};

}  // namespace

bool DaemonApp::StartOTelLane() {
  if (!parts_.otel_receiver) return false;
  // The lane's start failure shows on the "otel" lane, so it is registered
  // before the start.
  if (parts_.capture_health && parts_.otel_lane) {
    parts_.capture_health->SetLaneCondition("otel", [lane = parts_.otel_lane] { return lane->StartFailure(); });
  }
  // The receiver runs on a signal that never fires: only its teardown step
  // stops it.
  if (auto st = parts_.otel_receiver->Start(task::Background()); !st) {
    log::Warn("OTel receiver failed to start: {}", st.error());
    return false;
  }
  return true;
}

std::function<void()> DaemonApp::StartHookLane(const task::Context& run_ctx) {
  HookLaneParts& h = parts_.hook_lane;
  task::Context lane = task::WithCancel(run_ctx);
  auto drained = std::make_shared<OneShot>();
  if (h.start_approval_drain) h.start_approval_drain(lane);
  if (h.start_approval) h.start_approval(lane);
  if (parts_.api && h.wire_approval_dashboard) h.wire_approval_dashboard();
  if (h.start_listener) h.start_listener(lane);
  if (h.start_sidecar_lane) h.start_sidecar_lane(lane);
  if (h.intent_drain) {
    // Detached: a drain that outlives its budget keeps running until the
    // process ends rather than holding the shutdown.
    std::thread([self = shared_from_this(), lane, drained] {
      self->parts_.hook_lane.intent_drain(lane);
      drained->Raise();
    }).detach();
  } else {
    drained->Raise();
  }
  // The hub keeps this action in its teardown state: a weak reference, so the
  // two do not keep each other alive.
  return [weak = weak_from_this(), lane, drained] {
    lane.Cancel();
    auto self = weak.lock();
    if (!self) return;
    HookLaneParts& hl = self->parts_.hook_lane;
    if (hl.wait_listener) hl.wait_listener();
    if (hl.stop_approval) hl.stop_approval();
    if (!drained->WaitFor(kHookDrainBudget)) {
      log::Warn("hook: drain exceeded its shutdown budget; queued declarations are counted as lost rather than written");
    }
  };
}

void DaemonApp::StartLoops(const task::Context& run_ctx) {
  auto start = [&](LoopSlot slot) {
    const LoopBody& body = parts_.loops[static_cast<size_t>(slot)];
    if (!body) return;
    std::stop_token run_stop = run_ctx.stop_token();
    loops_.emplace_back([body, run_stop](std::stop_token own) {
      // Either the run's stop or the hub's own end stops the loop.
      std::stop_source both;
      std::stop_callback a(run_stop, [&both] { both.request_stop(); });
      std::stop_callback b(own, [&both] { both.request_stop(); });
      body(both.get_token());
    });
  };
  start(LoopSlot::kMCPDeclarationRefresh);
  start(LoopSlot::kLaneStateWriter);
  start(LoopSlot::kDeadIdentitySweep);
  start(LoopSlot::kTrackRootKeepalive);
  start(LoopSlot::kIdentReaper);
  // The administration socket ("tovra config") does not exist on this
  // platform; the Windows build says so in these words.
  log::Warn("admin socket (tovra config) unavailable: {}", "admin socket not supported on windows");
  // The classification engine's cache log, every 15 minutes, when there is
  // an engine whose statistics to read.
  LoopBody& cache_log = parts_.loops[static_cast<size_t>(LoopSlot::kSecretScanCacheLog)];
  if (!cache_log && parts_.secret_scan_stats) {
    cache_log = [stats = parts_.secret_scan_stats](std::stop_token stop) {
      LogSecretScanCache(stop, kSecretScanCacheLogEvery, stats);
    };
  }
  start(LoopSlot::kSecretScanCacheLog);
  if (parts_.loops[static_cast<size_t>(LoopSlot::kMemoryWatch)]) {
    start(LoopSlot::kMemoryWatch);
  } else {
    // Always called; it samples only with a threshold above zero.
    std::jthread watch = StartMemoryWatch(run_ctx.stop_token(), memory_warn_bytes_, clock::System());
    if (watch.joinable()) loops_.push_back(std::move(watch));
  }
  start(LoopSlot::kCATrustRepair);
  start(LoopSlot::kManagedDropInRepair);
}

int DaemonApp::Run() {
  bool first = false;
  std::call_once(constructed_once_, [&] { first = true; });
  if (!first) return 0;

  if (parts_.hook_lane.start_unevaluated) parts_.hook_lane.start_unevaluated(std::chrono::system_clock::now());

  auto mgr = std::make_shared<ServiceManager>();
  mgr->Add("registration", parts_.registration);
  mgr->Add("forwarder", parts_.forwarder);
  mgr->Add("scanner", parts_.scanner);
  mgr->Add("monitor", parts_.monitor);

  bool es_started = false;
  if (parts_.es_listener) {
    // Started on a signal that never fires: only "es-listener-stop" ends it.
    if (auto st = parts_.es_listener->Start(task::Background()); !st) {
      log::Warn("ES listener failed to start: {}", st.error());
    } else {
      es_started = true;
      if (parts_.set_exec_lane_live) parts_.set_exec_lane_live(true);
    }
  }
  const bool otel_started = StartOTelLane();

  mgr->Add("api", parts_.api);
  if (parts_.run_heartbeat) {
    mgr->Add("run-heartbeat", parts_.run_heartbeat);
  } else if (!LocalModeEnabled()) {
    mgr->Add("heartbeat", parts_.heartbeat);
    mgr->Add("graph-push", parts_.graph_push);
    mgr->Add("token-refresh", parts_.token_refresh);
    mgr->Add("device-key-rotation", parts_.device_key_rotation);
  }
  mgr->Add("proxy", parts_.proxy);

  task::Context run_ctx = task::WithCancel(task::Background());
  if (parts_.ensure_telemetry_workers) parts_.ensure_telemetry_workers(run_ctx);
  if (!LocalModeEnabled() && parts_.start_cache_persister) parts_.start_cache_persister(run_ctx);

  if (auto st = mgr->StartAll(run_ctx); !st) {
    log::Error("failed to start services: {}", st.error());
    if (es_started) {
      if (auto r = parts_.es_listener->Stop(); !r) log::Error("es-listener stop during failed startup: {}", r.error());
    }
    if (otel_started) {
      if (auto r = parts_.otel_receiver->Stop(); !r) {
        log::Error("otel-receiver stop during failed startup: {}", r.error());
      }
    }
    run_ctx.Cancel();
    return 1;
  }

  std::function<void()> stop_hook_lane = StartHookLane(run_ctx);
  StartLoops(run_ctx);
  std::unique_ptr<httpserve::Server> pprof;
  if (parts_.pprof_handler) pprof = StartPprofListener(settings_.pprof_addr, parts_.pprof_handler, run_ctx);

  std::ostream& out = settings_.out != nullptr ? *settings_.out : std::cout;
  if (parts_.api) {
    out << fmt::format("  API: http://127.0.0.1:{}\n", settings_.api_port) << "\n";
    out.flush();
  }
  log::Info("daemon running: proxy=:{}, api=:{}, cloud={}", settings_.port, settings_.api_port, config().api_url);
  PublishTeardown(TeardownState{mgr, stop_hook_lane, es_started, otel_started});
  if (auto st = NotifyServiceManager("READY=1"); !st) log::Warn("readiness notification: {}", st.error());

  int code = 0;
  std::optional<StopEvent> ev;
  while (!(ev = settings_.stop_events->Receive(std::stop_token()))) {
  }
  if (ev->proxy_error) {
    LogForwardProxyExit(*ev->proxy_error);
    // The proxy ending on its own is a failure of the daemon, not a clean stop.
    if (!Is(*ev->proxy_error, kErrServerClosed)) code = 1;
  } else if (ev->signo != 0) {
    log::Info("received signal {}, shutting down daemon...", SignalName(ev->signo));
  }
  (void)NotifyServiceManager("STOPPING=1");

  if (parts_.run_mode_final_flush) parts_.run_mode_final_flush();
  // The run's signal has no deadline: every teardown step runs to its end.
  Shutdown(run_ctx);
  run_ctx.Cancel();
  if (pprof) pprof->Stop();
  for (auto& t : loops_) t.request_stop();
  loops_.clear();
  return code;
}

}  // namespace tovra::daemon
