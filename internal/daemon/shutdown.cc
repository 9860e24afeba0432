#include "internal/daemon/shutdown.h"

#include <atomic>
#include <memory>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/daemon/daemon_app.h"
#include "internal/daemon/one_shot.h"
#include "internal/log/log.h"
#include "internal/textfmt/quote.h"

namespace tovra::daemon {

TeardownOutcome RunTeardownSteps(std::vector<TeardownStep> steps, const task::Context& ctx) {
  struct Shared {
    std::atomic<int> current{0};
    std::atomic<int> done{0};
    OneShot finished;
  };
  auto shared = std::make_shared<Shared>();
  auto wake = std::make_shared<OneShot>();
  shared->finished.OnRaise([wake] { wake->Raise(); });
  std::vector<std::string> names;
  for (const auto& s : steps) names.emplace_back(s.name);

  std::thread([shared, steps = std::move(steps)] {
    for (size_t i = 0; i < steps.size(); ++i) {
      shared->current.store(static_cast<int>(i));
      log::Debug("shutdown: teardown step {}/{} {}", i + 1, steps.size(), steps[i].name);
      if (steps[i].run) steps[i].run();
      shared->done.store(static_cast<int>(i + 1));
    }
    shared->finished.Raise();
  }).detach();

  {
    std::stop_callback on_stop(ctx.stop_token(), [wake] { wake->Raise(); });
    if (ctx.Done()) wake->Raise();
    wake->Wait();
  }

  TeardownOutcome out;
  if (shared->finished.Raised()) {
    out.finished = true;
    out.done = static_cast<int>(names.size());
    return out;
  }
  out.done = shared->done.load();
  int current = shared->current.load();
  if (current < out.done) current = out.done;  // between two steps
  if (current < static_cast<int>(names.size())) out.running = names[current];
  for (size_t i = out.done; i < names.size(); ++i) out.abandoned.push_back(names[i]);
  std::string reason = ctx.Err() ? ctx.Err()->Text() : "context done";
  log::Error(
      "shutdown: TRUNCATED FLUSH — ctx expired ({}) after {}/{} teardown steps; step {} was still running; "
      "abandoned: [{}]. Captured-but-unflushed evidence (audit rows, corpus turns, queued cloud events) is being "
      "dropped UNCOUNTED, and the caller will still see a clean stop",
      reason, out.done, names.size(), textfmt::QuoteText(out.running), fmt::join(out.abandoned, " "));
  return out;
}

void DaemonApp::Shutdown(const task::Context& ctx) {
  std::call_once(shutdown_once_, [&] {
    const TeardownState st = teardown_state();
    if (st.mgr == nullptr) {
      log::Warn(
          "shutdown: teardown state not published yet (stop during startup); services and the hook lane were never "
          "wired, so only pre-service state is flushed");
    }
    auto self = shared_from_this();
    std::vector<TeardownStep> steps;
    steps.reserve(kTeardownStepNames.size());
    auto add = [&](std::function<void()> fn) {
      steps.push_back(TeardownStep{kTeardownStepNames[steps.size()], std::move(fn)});
    };
    add([self] {
      if (self->parts_.stop_lane_state) self->parts_.stop_lane_state();
    });
    add([self] { self->CloseInputRecorder(); });
    add([self] {
      if (self->parts_.sessions) self->parts_.sessions->EndAllActive();
    });
    add([self] {
      if (self->parts_.corpus_capture) self->parts_.corpus_capture->Close();
    });
    add([self, started = st.es_started] {
      if (!started || !self->parts_.es_listener) return;
      if (auto r = self->parts_.es_listener->Stop(); !r) {
        log::Error(
            "es-listener stop during shutdown: {}; its socket or drain tasks may outlive this process and the next "
            "start may find the socket in use",
            r.error());
      }
    });
    add([self, started = st.otel_started] {
      if (!started || !self->parts_.otel_receiver) return;
      if (auto r = self->parts_.otel_receiver->Stop(); !r) {
        log::Error("otel-receiver stop during shutdown: {}", r.error());
      }
    });
    add([self] {
      // Read now, not with the rest: a lane published after the shutdown
      // began is still drained.
      auto stop = self->teardown_state().stop_hook_lane;
      if (stop) stop();
    });
    add([self] {
      if (self->parts_.subagents) self->parts_.subagents->FlushParked();
    });
    add([self] {
      if (self->parts_.drop_counter) self->parts_.drop_counter->Flush();
    });
    add([mgr = st.mgr] {
      if (mgr) mgr->StopStarted();
    });
    add([self] {
      if (self->parts_.claimcheck) self->parts_.claimcheck->Stop();
    });

    TeardownOutcome out = RunTeardownSteps(std::move(steps), ctx);
    // The risk session tracker's sweep ends with its owner.
    if (self->parts_.risk_sessions) self->parts_.risk_sessions->Stop();
    std::lock_guard lock(truncated_mu_);
    shutdown_truncated_ = out.finished ? std::string() : out.running;
  });
}

std::string DaemonApp::ShutdownTruncated() const {
  std::lock_guard lock(truncated_mu_);
  return shutdown_truncated_.value_or("");
}

void DaemonApp::PublishTeardown(TeardownState state) {
  {
    std::lock_guard lock(teardown_mu_);
    teardown_ = std::move(state);
  }
  std::call_once(teardown_publish_once_, [this] { teardown_ready_.Raise(); });
}

TeardownState DaemonApp::teardown_state() const {
  std::lock_guard lock(teardown_mu_);
  return teardown_;
}

}  // namespace tovra::daemon
