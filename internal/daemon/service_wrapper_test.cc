#include "internal/daemon/service_wrapper.h"

#include <latch>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/daemon/daemon_test_fakes.h"
#include "internal/log/log.h"
#include "internal/testutil/temp_env.h"

namespace tovra::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Time moves only when the test says so; timers fire in time order.
class FakeServiceClock final : public ServiceClock {
 public:
  std::unique_ptr<ServiceTimer> Every(std::chrono::nanoseconds period, std::function<void()> fn) override {
    return Add(period, period, std::move(fn));
  }
  std::unique_ptr<ServiceTimer> After(std::chrono::nanoseconds d, std::function<void()> fn) override {
    return Add(d, 0ns, std::move(fn));
  }
  task::Context WithTimeout(const task::Context& parent, std::chrono::nanoseconds d) override {
    task::Context ctx = task::WithCancel(parent);
    deadlines_.push_back(Add(d, 0ns, [ctx] { ctx.Cancel(); }));
    return ctx;
  }

  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard fire(fire_mu_);
    std::chrono::nanoseconds target;
    {
      std::lock_guard lock(mu_);
      target = now_ + d;
    }
    for (;;) {
      std::shared_ptr<Timer> next;
      {
        std::lock_guard lock(mu_);
        for (auto& t : timers_) {
          if (t->alive && t->due <= target && (!next || t->due < next->due)) next = t;
        }
        if (!next) {
          now_ = target;
          break;
        }
        now_ = next->due;
        if (next->period > 0ns) {
          next->due += next->period;
        } else {
          next->alive = false;
        }
      }
      next->fn();
    }
  }

  // Waits until n timers are live (the code under test has armed them).
  bool WaitForLive(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return Live() >= n; });
  }

 private:
  struct Timer {
    std::chrono::nanoseconds due;
    std::chrono::nanoseconds period;
    std::function<void()> fn;
    bool alive = true;
  };
  class Handle final : public ServiceTimer {
   public:
    Handle(FakeServiceClock& c, std::shared_ptr<Timer> t) : c_(c), t_(std::move(t)) {}
    ~Handle() override {
      std::lock_guard fire(c_.fire_mu_);
      std::lock_guard lock(c_.mu_);
      t_->alive = false;
    }

   private:
    FakeServiceClock& c_;
    std::shared_ptr<Timer> t_;
  };
  size_t Live() const {
    size_t n = 0;
    for (auto& t : timers_) n += t->alive ? 1 : 0;
    return n;
  }
  std::unique_ptr<ServiceTimer> Add(std::chrono::nanoseconds d, std::chrono::nanoseconds period,
                                    std::function<void()> fn) {
    auto t = std::make_shared<Timer>(Timer{{}, period, std::move(fn)});
    {
      std::lock_guard lock(mu_);
      t->due = now_ + d;
      timers_.push_back(t);
    }
    cv_.notify_all();
    return std::make_unique<Handle>(*this, t);
  }

  std::recursive_mutex fire_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::nanoseconds now_{0};
  std::vector<std::shared_ptr<Timer>> timers_;
  std::vector<std::unique_ptr<ServiceTimer>> deadlines_;
};

class RecordingSink final : public StatusSink {
 public:
  void Send(const ServiceStatus& s) override {
    std::lock_guard lock(mu_);
    sent_.push_back(s);
    cv_.notify_all();
  }
  bool WaitForCount(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return sent_.size() >= n; });
  }
  std::vector<ServiceStatus> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ServiceStatus> sent_;
};

class FakeEventLog final : public ServiceEventLog {
 public:
  explicit FakeEventLog(std::vector<std::pair<uint32_t, std::string>>& out) : out_(out) {}
  void Write(uint32_t id, bool, std::string_view text) override { out_.emplace_back(id, std::string(text)); }

 private:
  std::vector<std::pair<uint32_t, std::string>>& out_;
};

class FakeHost final : public ServiceHost {
 public:
  Result<bool> IsService() override { return true; }
  Status Dispatch(std::string_view, ServiceHandler&) override { return {}; }
  Result<std::unique_ptr<ServiceEventLog>> OpenEventLog(std::string_view source) override {
    EXPECT_EQ(source, "TovraProxy");
    return std::unique_ptr<ServiceEventLog>(std::make_unique<FakeEventLog>(records));
  }
  std::vector<std::pair<uint32_t, std::string>> records;
};

class FakeDaemon final : public ServiceDaemon {
 public:
  int Run() override {
    run_called = true;
    if (ready_on_run) ready_.Raise();
    ended_.Wait();
    return run_code;
  }
  OneShot& TeardownReady() override { return ready_; }
  void Shutdown(const task::Context& ctx) override {
    shutdown_called = true;
    if (block_until_deadline) {
      OneShot done;
      std::stop_callback cb(ctx.stop_token(), [&done] { done.Raise(); });
      done.Wait();
      truncated = "services-stop-all";
    }
    if (shutdown_gate) shutdown_gate->wait();
  }
  std::string ShutdownTruncated() const override { return truncated; }
  void EndRun() override { ended_.Raise(); }
  void SessionEventsLive() override { live = true; }
  void SessionChange(uint32_t event_type, uint32_t session_id) override {
    changes.emplace_back(event_type, session_id);
    ++change_count;
  }

  void EndOnItsOwn(int code) {
    run_code = code;
    ended_.Raise();
  }

  bool ready_on_run = true;
  bool block_until_deadline = false;
  std::latch* shutdown_gate = nullptr;
  std::atomic<bool> run_called{false};
  std::atomic<bool> shutdown_called{false};
  std::atomic<bool> live{false};
  std::atomic<int> change_count{0};
  std::vector<std::pair<uint32_t, uint32_t>> changes;  // read only after the handler returned
  std::string truncated;
  int run_code = 0;

 private:
  OneShot ready_;
  OneShot ended_;
};

ServiceStatus StartPending(uint32_t cp) {
  return {.state = ServiceState::kStartPending, .checkpoint = cp, .wait_hint_ms = 30000};
}
ServiceStatus StopPending(uint32_t cp) {
  return {.state = ServiceState::kStopPending, .checkpoint = cp, .wait_hint_ms = 28000};
}
ServiceStatus Stopped(uint32_t code) { return {.state = ServiceState::kStopped, .win32_exit_code = code}; }
const ServiceStatus kRunning{.state = ServiceState::kRunning,
                             .accepts = kAcceptStop | kAcceptShutdown | kAcceptPreShutdown | kAcceptSessionChange};

// One wrapper run on a thread of its own, with the factory held until the
// test releases it.
class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override { log::ResetForTesting(); }
  void TearDown() override {
    factory_gate_.count_down();
    if (thread_.joinable()) thread_.join();
    svc_.reset();
  }

  void Start(std::function<Status()> preflight = {}, std::optional<Error> init_error = std::nullopt) {
    svc_ = std::make_unique<TovraService>(
        [this, init_error]() -> Result<std::shared_ptr<ServiceDaemon>> {
          factory_gate_.wait();
          if (init_error) return Fail(*init_error);
          return std::shared_ptr<ServiceDaemon>(daemon_);
        },
        std::move(preflight), host_, clock_);
    thread_ = std::thread([this] { code_ = svc_->Execute(requests_, sink_); });
  }
  void Request(ControlKind k, ServiceStatus current = {}) {
    ASSERT_EQ(requests_.TrySend(ControlRequest{.kind = k, .current = current}), task::SendResult::kSent);
  }
  uint32_t Finish() {
    thread_.join();
    return code_;
  }

  FakeServiceClock clock_;
  FakeHost host_;
  RecordingSink sink_;
  ControlQueue requests_{16};
  std::shared_ptr<FakeDaemon> daemon_ = std::make_shared<FakeDaemon>();
  std::latch factory_gate_{1};
  std::unique_ptr<TovraService> svc_;
  std::thread thread_;
  uint32_t code_ = 99;
};

TEST_F(WrapperTest, StartProgressRunningStopProgressAndCleanStop) {
  std::latch shutdown_gate(1);
  daemon_->shutdown_gate = &shutdown_gate;
  Start();
  ASSERT_TRUE(sink_.WaitForCount(1));
  ASSERT_TRUE(clock_.WaitForLive(2));  // the progress ticker and the readiness timer
  clock_.Advance(2s);
  ASSERT_TRUE(sink_.WaitForCount(2));
  clock_.Advance(2s);
  ASSERT_TRUE(sink_.WaitForCount(3));
  factory_gate_.count_down();
  ASSERT_TRUE(sink_.WaitForCount(4));

  const ServiceStatus asked{.state = ServiceState::kRunning, .checkpoint = 7};
  Request(ControlKind::kInterrogate, asked);
  ASSERT_TRUE(sink_.WaitForCount(5));
  Request(ControlKind::kStop);
  ASSERT_TRUE(sink_.WaitForCount(6));
  ASSERT_TRUE(clock_.WaitForLive(2));  // the stop ticker and the flush deadline
  clock_.Advance(2s);
  ASSERT_TRUE(sink_.WaitForCount(7));
  shutdown_gate.count_down();

  EXPECT_EQ(Finish(), 0u);
  EXPECT_THAT(sink_.Sent(), ElementsAre(StartPending(1), StartPending(2), StartPending(3), kRunning, asked,
                                        StopPending(1), StopPending(2), Stopped(0)));
  EXPECT_THAT(host_.records,
              ElementsAre(Pair(1, "running"), Pair(3, "stop requested; flushing via the shared shutdown path")));
  EXPECT_TRUE(daemon_->shutdown_called);
  EXPECT_TRUE(daemon_->live);
}

TEST_F(WrapperTest, RefusedStartCarries1610AndBuildsNothing) {
  Start([] { return Status(Fail(Error("no deploy token: none in /x/config.yaml"))); });
  EXPECT_EQ(Finish(), 1610u);
  EXPECT_THAT(sink_.Sent(), ElementsAre(StartPending(1), Stopped(1610)));
  EXPECT_THAT(host_.records, ElementsAre(Pair(2, "refusing to start: no deploy token: none in /x/config.yaml")));
  EXPECT_FALSE(daemon_->run_called);
}

TEST_F(WrapperTest, NotReadyWithin120SecondsCarries1053) {
  Start();
  ASSERT_TRUE(clock_.WaitForLive(2));
  clock_.Advance(119s);
  clock_.Advance(1s);
  EXPECT_EQ(Finish(), 1053u);
  EXPECT_EQ(sink_.Sent().back(), Stopped(1053));
  ASSERT_FALSE(host_.records.empty());
  EXPECT_THAT(host_.records.back(),
              Pair(2, "daemon did not become ready within 2m0s; failing the service start rather than holding "
                      "StartPending forever (a hung start blocks msiexec/Intune indefinitely)"));
  factory_gate_.count_down();
  svc_.reset();  // waits for the daemon thread: the late hub is never run
  EXPECT_FALSE(daemon_->run_called);
}

TEST_F(WrapperTest, StopBeforeTheHubIsBuiltFlushesNothing) {
  Start();
  ASSERT_TRUE(sink_.WaitForCount(1));
  Request(ControlKind::kShutdown);
  EXPECT_EQ(Finish(), 0u);
  EXPECT_THAT(sink_.Sent(), ElementsAre(StartPending(1), Stopped(0)));
  EXPECT_THAT(host_.records,
              ElementsAre(Pair(3, "stop requested during startup before the daemon was built; nothing to flush")));
  factory_gate_.count_down();
  svc_.reset();
  EXPECT_FALSE(daemon_->run_called);
  EXPECT_FALSE(daemon_->shutdown_called);
}

TEST_F(WrapperTest, StopAfterTheHubButBeforeRunningFlushesThePartlyWiredDaemon) {
  daemon_->ready_on_run = false;
  Start();
  factory_gate_.count_down();
  for (int i = 0; i < 1000 && !daemon_->run_called; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(daemon_->run_called);
  Request(ControlKind::kPreShutdown);
  EXPECT_EQ(Finish(), 0u);
  EXPECT_EQ(sink_.Sent().back(), Stopped(0));
  EXPECT_TRUE(daemon_->shutdown_called);
  EXPECT_THAT(host_.records.back(), Pair(3, "stop requested mid-startup; flushing the partially-wired daemon"));
}

TEST_F(WrapperTest, InitFailureStopsWithExitCodeOne) {
  Start({}, Error("classify engine init: no rules"));
  factory_gate_.count_down();
  EXPECT_EQ(Finish(), 1u);
  EXPECT_THAT(sink_.Sent(), ElementsAre(StartPending(1), Stopped(1)));
  EXPECT_THAT(host_.records, ElementsAre(Pair(2, "daemon init failed: classify engine init: no rules")));
}

TEST_F(WrapperTest, TruncatedStopFlushIsRecordedAndStillACleanStop) {
  daemon_->block_until_deadline = true;
  Start();
  factory_gate_.count_down();
  ASSERT_TRUE(sink_.WaitForCount(2));  // running
  Request(ControlKind::kStop);
  ASSERT_TRUE(sink_.WaitForCount(3));
  ASSERT_TRUE(clock_.WaitForLive(2));
  clock_.Advance(25s);
  EXPECT_EQ(Finish(), 0u);
  auto sent = sink_.Sent();
  EXPECT_EQ(sent.back(), Stopped(0));
  EXPECT_EQ(sent[sent.size() - 2], StopPending(13));  // one more every 2 s up to 24 s
  EXPECT_THAT(host_.records.back(),
              Pair(5, "stop flush TRUNCATED after 25s: teardown step \"services-stop-all\" was still running and was "
                      "abandoned; captured-but-unflushed evidence was dropped. SCM will still record a clean stop — "
                      "this line is the record"));
}

TEST_F(WrapperTest, DaemonEndingOnItsOwnStopsTheServiceAndForwardsSessionChanges) {
  Start();
  factory_gate_.count_down();
  ASSERT_TRUE(sink_.WaitForCount(2));
  ASSERT_EQ(requests_.TrySend(ControlRequest{.kind = ControlKind::kSessionChange, .event_type = 5, .session_id = 2}),
            task::SendResult::kSent);
  Request(ControlKind::kOther);
  // Let the handler take both requests before the daemon ends.
  for (int i = 0; i < 1000 && daemon_->change_count == 0; ++i) std::this_thread::sleep_for(1ms);
  daemon_->EndOnItsOwn(1);  // the proxy's serve loop failed
  EXPECT_EQ(Finish(), 1u);
  EXPECT_EQ(sink_.Sent().back(), Stopped(1));
  EXPECT_THAT(host_.records.back(), Pair(4, "daemon exited on its own; stopping service"));
  EXPECT_THAT(daemon_->changes, ElementsAre(Pair(5u, 2u)));
}

TEST(PreflightTenantBinding, TokenOrLocalModeAllowsTheStart) {
  testutil::TempEnv env;
  env.UnsetEnv("TOVRA_DEPLOY_TOKEN");
  env.UnsetEnv("TOVRA_LOCAL_MODE");
  std::string asked;
  auto loader = [&asked](cloud::DaemonConfig cfg) {
    return [&asked, cfg](std::string_view path) -> Result<cloud::DaemonConfig> {
      asked = path;
      return cfg;
    };
  };
  cloud::DaemonConfig empty;
  auto st = PreflightTenantBinding({"--config", "/a/../b/c.yaml", "--port", "1"}, loader(empty));
  ASSERT_FALSE(st);
  EXPECT_EQ(asked, "/b/c.yaml");
  EXPECT_THAT(st.error().Text(), HasSubstr("no deploy token: none in " + cloud::DefaultConfigPath() +
                                           ", none in TOVRA_DEPLOY_TOKEN, and TOVRA_LOCAL_MODE is not set."));

  env.SetEnv("TOVRA_LOCAL_MODE", "TRUE");  // upper case does not count
  EXPECT_FALSE(PreflightTenantBinding({}, loader(empty)));
  env.SetEnv("TOVRA_LOCAL_MODE", "yes");
  EXPECT_TRUE(PreflightTenantBinding({}, loader(empty)));
  env.UnsetEnv("TOVRA_LOCAL_MODE");
  env.SetEnv("TOVRA_DEPLOY_TOKEN", "tok");
  EXPECT_TRUE(PreflightTenantBinding({}, loader(empty)));
  env.UnsetEnv("TOVRA_DEPLOY_TOKEN");
  cloud::DaemonConfig local;
  local.local_mode.value = true;
  EXPECT_TRUE(PreflightTenantBinding({}, loader(local)));

  auto broken = [](std::string_view) -> Result<cloud::DaemonConfig> { return Fail(Error("yaml: line 3: bad")); };
  auto err = PreflightTenantBinding({}, broken);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "config " + cloud::DefaultConfigPath() + " could not be loaded: yaml: line 3: bad");
}

}  // namespace
}  // namespace tovra::daemon
