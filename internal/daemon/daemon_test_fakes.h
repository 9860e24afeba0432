// Fakes of the hub's part interfaces for the daemon tests: each records what
// was called on it in one shared journal, so a test can check the order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/daemon/daemon_app.h"
#include "internal/daemon/daemon_parts.h"
#include "internal/daemon/service.h"

namespace tovra::daemon::testing {

class Journal {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
    cv_.notify_all();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }
  std::vector<std::string> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // Waits (up to 10 s, so a broken test fails rather than hangs) until the
  // entry was added.
  bool WaitFor(const std::string& entry) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& e : entries_)
        if (e == entry) return true;
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

class FakeService final : public Service {
 public:
  FakeService(Journal& j, std::string name, bool fail_start = false)
      : j_(j), name_(std::move(name)), fail_start_(fail_start) {}
  Status Start(const task::Context&) override {
    j_.Add("start " + name_);
    if (fail_start_) return Fail(Error("bind 127.0.0.1:8080: address already in use"));
    return {};
  }
  Status Stop() override {
    j_.Add("stop " + name_);
    return {};
  }

 private:
  Journal& j_;
  std::string name_;
  bool fail_start_;
};

class FakeSessions final : public AgentSessions {
 public:
  explicit FakeSessions(Journal& j) : j_(j) {}
  std::size_t ActiveCount() const override { return active; }
  void EndAllActive() override { j_.Add("end-active-sessions"); }
  std::size_t active = 0;

 private:
  Journal& j_;
};

class FakeCorpus final : public CorpusCapture {
 public:
  explicit FakeCorpus(Journal& j) : j_(j) {}
  void Close() override { j_.Add("corpus-capture-close"); }

 private:
  Journal& j_;
};

class FakeParked final : public ParkedToolCalls {
 public:
  explicit FakeParked(Journal& j) : j_(j) {}
  void FlushParked() override { j_.Add("proxy-tool-call-park-flush"); }

 private:
  Journal& j_;
};

class FakeUploader final : public LargeBodyUploader {
 public:
  explicit FakeUploader(Journal& j) : j_(j) {}
  void Stop() override { j_.Add("claimcheck-stop"); }

 private:
  Journal& j_;
};

class FakeRecorder final : public InputRecorderSink {
 public:
  explicit FakeRecorder(Journal& j) : j_(j) {}
  Status Close() override {
    j_.Add("input-recorder-close");
    return {};
  }
  inputrec::RecorderStats Stats() const override { return {}; }

 private:
  Journal& j_;
};

// A hub with every teardown-relevant slot filled by a fake.
inline std::shared_ptr<DaemonApp> NewFakeHub(Journal& j, StopEventQueue* stops = nullptr,
                                             std::ostream* out = nullptr) {
  DaemonSettings s;
  s.stop_events = stops;
  s.out = out;
  auto app = std::make_shared<DaemonApp>(std::move(s));
  DaemonParts& p = app->parts();
  p.stop_lane_state = [&j] { j.Add("lane-state-stop"); };
  p.input_recorder = std::make_unique<FakeRecorder>(j);
  p.sessions = std::make_shared<FakeSessions>(j);
  p.corpus_capture = std::make_shared<FakeCorpus>(j);
  p.es_listener = std::make_shared<FakeService>(j, "es-listener");
  p.otel_receiver = std::make_shared<FakeService>(j, "otel-receiver");
  p.subagents = std::make_shared<FakeParked>(j);
  p.claimcheck = std::make_shared<FakeUploader>(j);
  return app;
}

}  // namespace tovra::daemon::testing
