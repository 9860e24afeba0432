#include "internal/daemon/service_wrapper.h"

#include <optional>
#include <stop_token>
#include <utility>

#include <fmt/format.h>

#include "internal/daemon/local_mode.h"
#include "internal/log/log.h"
#include "internal/paths/filepath.h"
#include "internal/task/loop.h"
#include "internal/textfmt/duration.h"
#include "internal/textfmt/quote.h"

namespace tovra::daemon {
namespace {

class NeverAService final : public ServiceHost {
 public:
  Result<bool> IsService() override { return false; }
  Status Dispatch(std::string_view, ServiceHandler&) override {
    return Fail(Error("no service control manager on this platform"));
  }
  Result<std::unique_ptr<ServiceEventLog>> OpenEventLog(std::string_view) override {
    return Fail(Error("no event log on this platform"));
  }
};

class ThreadTimer final : public ServiceTimer {
 public:
  explicit ThreadTimer(std::function<void(std::stop_token)> body) : thread_(std::move(body)) {}

 private:
  std::jthread thread_;
};

class RealClock final : public ServiceClock {
 public:
  std::unique_ptr<ServiceTimer> Every(std::chrono::nanoseconds period, std::function<void()> fn) override {
    return std::make_unique<ThreadTimer>([period, fn = std::move(fn)](std::stop_token st) {
      while (task::SleepFor(st, period)) fn();
    });
  }
  std::unique_ptr<ServiceTimer> After(std::chrono::nanoseconds d, std::function<void()> fn) override {
    return std::make_unique<ThreadTimer>([d, fn = std::move(fn)](std::stop_token st) {
      if (task::SleepFor(st, d)) fn();
    });
  }
  task::Context WithTimeout(const task::Context& parent, std::chrono::nanoseconds d) override {
    return task::WithTimeout(parent, d);
  }
};

ServiceStatus Pending(ServiceState state, uint32_t checkpoint) {
  return ServiceStatus{.state = state,
                       .checkpoint = checkpoint,
                       .wait_hint_ms = state == ServiceState::kStartPending ? kStartWaitHintMs : kStopWaitHintMs};
}

ServiceStatus Stopped(uint32_t code) { return ServiceStatus{.state = ServiceState::kStopped, .win32_exit_code = code}; }

bool IsStopRequest(ControlKind k) {
  return k == ControlKind::kStop || k == ControlKind::kShutdown || k == ControlKind::kPreShutdown;
}

// Logs a wrapper record in the daemon's log and, when open, the event log.
void Record(ServiceEventLog* elog, uint32_t id, std::string_view text) {
  const bool is_error = id == 2 || id == 5;
  if (is_error) {
    log::Error("windows service: {}", text);
  } else {
    log::Info("windows service: {}", text);
  }
  if (elog != nullptr) elog->Write(id, is_error, text);
}

}  // namespace

ServiceHost& ForegroundServiceHost() {
  static NeverAService host;
  return host;
}

ServiceClock& RealServiceClock() {
  static RealClock clock;
  return clock;
}

Status PreflightTenantBinding(const std::vector<std::string>& args, const ConfigLoader& load) {
  std::string path;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--config") path = paths::Clean(args[++i]);
  }
  auto cfg = load ? load(path) : cloud::LoadDaemonConfig(path);
  if (!cfg) {
    return Fail(WrapAs(cfg.error(), fmt::format("config {} could not be loaded: {}",
                                                path.empty() ? cloud::DefaultConfigPath() : path, cfg.error())));
  }
  std::string token = cfg->token;
  if (token.empty()) {
    if (const char* env = std::getenv("TOVRA_DEPLOY_TOKEN")) token = env;
  }
  if (!token.empty() || LocalModeEnvOn() || cfg->local_mode.Bool()) return {};
  return Fail(Errorf(
      "no deploy token: none in {}, none in TOVRA_DEPLOY_TOKEN, and TOVRA_LOCAL_MODE is not set. The MSI writes this "
      "file from its TOKEN property — reinstall with `msiexec /i tovra.msi TOKEN=<deploy-token>`, or install with "
      "ALLOW_UNENROLLED=1 and enroll before starting the service",
      cloud::DefaultConfigPath()));
}

struct TovraService::Event {
  enum Kind { kControl, kStartTick, kStopTick, kDaemonEnded, kInitError, kHub, kTeardownReady, kReadyTimeout, kFlushed };
  Kind kind;
  ControlRequest req;
  std::optional<Error> err;
  std::shared_ptr<ServiceDaemon> hub;
  int exit_code = 0;
};

// What the daemon thread and the handler share; outlives both.
struct TovraService::Shared {
  std::mutex mu;
  bool handler_done = false;
  std::shared_ptr<ServiceDaemon> hub;
};

TovraService::TovraService(DaemonFactory factory, std::function<Status()> preflight, ServiceHost& host,
                           ServiceClock& clock)
    : factory_(std::move(factory)),
      preflight_(std::move(preflight)),
      host_(host),
      clock_(clock),
      shared_(std::make_shared<Shared>()) {}

TovraService::~TovraService() {
  if (daemon_.joinable()) daemon_.join();
}

uint32_t TovraService::Execute(ControlQueue& requests, StatusSink& status) {
  std::unique_ptr<ServiceEventLog> elog;
  if (auto opened = host_.OpenEventLog(kServiceName)) elog = std::move(*opened);
  ServiceEventLog* el = elog.get();

  // On every way out: a daemon that arrives later is never run, and one that
  // runs is told to return once its shutdown has run.
  struct Done {
    Shared& s;
    ~Done() {
      std::shared_ptr<ServiceDaemon> hub;
      {
        std::lock_guard lock(s.mu);
        s.handler_done = true;
        hub = s.hub;
      }
      if (hub) hub->EndRun();
    }
  } done{*shared_};

  status.Send(Pending(ServiceState::kStartPending, 1));
  if (auto st = preflight_ ? preflight_() : Status{}; !st) {
    Record(el, 2, "refusing to start: " + st.error().Text());
    status.Send(Stopped(kExitRefusedStart));
    return kExitRefusedStart;
  }

  auto events = std::make_shared<task::BoundedQueue<Event>>(256);
  std::jthread forward([&requests, events](std::stop_token st) {
    while (auto req = requests.Receive(st)) (void)events->TrySend(Event{.kind = Event::kControl, .req = *req});
  });

  daemon_ = std::thread([factory = factory_, shared = shared_, events] {
    auto hub = factory();
    if (!hub) {
      (void)events->TrySend(Event{.kind = Event::kInitError, .err = hub.error()});
      (void)events->TrySend(Event{.kind = Event::kDaemonEnded, .exit_code = 1});
      return;
    }
    {
      std::lock_guard lock(shared->mu);
      if (shared->handler_done) return;
      shared->hub = *hub;
    }
    (void)events->TrySend(Event{.kind = Event::kHub, .hub = *hub});
    int code = (*hub)->Run();
    (void)events->TrySend(Event{.kind = Event::kDaemonEnded, .exit_code = code});
  });

  auto push = [events](Event::Kind k) { return [events, k] { (void)events->TrySend(Event{.kind = k}); }; };
  auto ticker = clock_.Every(kProgressEvery, push(Event::kStartTick));
  auto ready_timer = clock_.After(kReadyWithin, push(Event::kReadyTimeout));
  uint32_t checkpoint = 1;
  std::shared_ptr<ServiceDaemon> hub;

  for (bool ready = false; !ready;) {
    auto ev = events->Receive(std::stop_token());
    if (!ev) continue;
    switch (ev->kind) {
      case Event::kControl:
        if (IsStopRequest(ev->req.kind)) {
          if (hub) {
            Record(el, 3, "stop requested mid-startup; flushing the partially-wired daemon");
            status.Send(Pending(ServiceState::kStopPending, 1));
            ticker.reset();
            RunBoundedShutdown(*hub, *events, requests, status, el);
          } else {
            Record(el, 3, "stop requested during startup before the daemon was built; nothing to flush");
          }
          status.Send(Stopped(0));
          return 0;
        }
        if (ev->req.kind == ControlKind::kInterrogate) status.Send(ev->req.current);
        break;
      case Event::kStartTick:
        status.Send(Pending(ServiceState::kStartPending, ++checkpoint));
        break;
      case Event::kDaemonEnded:
        Record(el, 2, "daemon exited during startup");
        status.Send(Stopped(1));
        return 1;
      case Event::kInitError:
        Record(el, 2, "daemon init failed: " + ev->err->Text());
        status.Send(Stopped(1));
        return 1;
      case Event::kReadyTimeout:
        Record(el, 2,
               "daemon did not become ready within " + textfmt::FormatDuration(kReadyWithin) +
                   "; failing the service start rather than holding StartPending forever (a hung start blocks "
                   "msiexec/Intune indefinitely)");
        status.Send(Stopped(kExitNotReady));
        return kExitNotReady;
      case Event::kHub:
        hub = ev->hub;
        hub->TeardownReady().OnRaise(push(Event::kTeardownReady));
        break;
      case Event::kTeardownReady:
        ready = true;
        break;
      default:
        break;
    }
  }

  ticker.reset();
  ready_timer.reset();
  status.Send(ServiceStatus{.state = ServiceState::kRunning,
                            .accepts = kAcceptStop | kAcceptShutdown | kAcceptPreShutdown | kAcceptSessionChange});
  hub->SessionEventsLive();
  Record(el, 1, "running");

  for (;;) {
    auto ev = events->Receive(std::stop_token());
    if (!ev) continue;
    if (ev->kind == Event::kControl) {
      if (IsStopRequest(ev->req.kind)) {
        Record(el, 3, "stop requested; flushing via the shared shutdown path");
        status.Send(Pending(ServiceState::kStopPending, 1));
        RunBoundedShutdown(*hub, *events, requests, status, el);
        status.Send(Stopped(0));
        return 0;
      }
      if (ev->req.kind == ControlKind::kInterrogate) status.Send(ev->req.current);
      if (ev->req.kind == ControlKind::kSessionChange) hub->SessionChange(ev->req.event_type, ev->req.session_id);
    } else if (ev->kind == Event::kDaemonEnded) {
      Record(el, 4, "daemon exited on its own; stopping service");
      // A run that ended on a failure (the proxy's serve loop) is a failed stop.
      const uint32_t code = ev->exit_code == 0 ? 0 : 1;
      status.Send(Stopped(code));
      return code;
    }
  }
}

void TovraService::RunBoundedShutdown(ServiceDaemon& hub, task::BoundedQueue<Event>& events, ControlQueue&,
                                      StatusSink& status, ServiceEventLog* elog) {
  task::Context ctx = clock_.WithTimeout(task::Background(), kStopFlushBound);
  std::thread flusher([&hub, ctx, &events] {
    hub.Shutdown(ctx);
    (void)events.TrySend(Event{.kind = Event::kFlushed});
  });
  auto ticker = clock_.Every(kProgressEvery, [&events] { (void)events.TrySend(Event{.kind = Event::kStopTick}); });
  uint32_t checkpoint = 1;
  for (;;) {
    auto ev = events.Receive(std::stop_token());
    if (!ev) continue;
    if (ev->kind == Event::kFlushed) break;
    if (ev->kind == Event::kStopTick) status.Send(Pending(ServiceState::kStopPending, ++checkpoint));
    if (ev->kind == Event::kControl && ev->req.kind == ControlKind::kInterrogate) status.Send(ev->req.current);
  }
  ticker.reset();
  flusher.join();
  if (std::string step = hub.ShutdownTruncated(); !step.empty()) {
    Record(elog, 5,
           fmt::format("stop flush TRUNCATED after {}: teardown step {} was still running and was abandoned; "
                       "captured-but-unflushed evidence was dropped. SCM will still record a clean stop — this line "
                       "is the record",
                       textfmt::FormatDuration(kStopFlushBound), textfmt::QuoteText(step)));
  }
}

}  // namespace tovra::daemon
