#include <csignal>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/daemon/daemon_app.h"
#include "internal/daemon/daemon_services.h"
#include "internal/daemon/daemon_test_fakes.h"
#include "internal/daemon/local_mode.h"
#include "internal/log/log.h"
#include "internal/testutil/temp_env.h"

namespace tovra::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeService;
using testing::Journal;

// A proxy whose serve loop ends when closed, or at once with `fail`.
class FakeProxy final : public ForwardProxy {
 public:
  explicit FakeProxy(std::optional<Error> fail = std::nullopt) : fail_(std::move(fail)) {}
  Status Serve() override {
    if (fail_) return Fail(*fail_);
    closed_.Wait();
    return Fail(Error(kErrServerClosed));
  }
  void Close() override { closed_.Raise(); }

 private:
  std::optional<Error> fail_;
  OneShot closed_;
};

std::string LogText() {
  std::string all;
  for (const auto& l : log::RecentLines(300)) all += l + "\n";
  return all;
}

class RunLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::ResetForTesting();
    ResetLocalModeFlagForTest();
    env_.UnsetEnv("NOTIFY_SOCKET");
  }
  std::shared_ptr<DaemonApp> Hub() {
    auto app = testing::NewFakeHub(j_, &stops_, &out_);
    DaemonParts& p = app->parts();
    p.registration = std::make_shared<FakeService>(j_, "registration");
    p.forwarder = std::make_shared<FakeService>(j_, "forwarder");
    p.scanner = std::make_shared<FakeService>(j_, "scanner");
    p.heartbeat = std::make_shared<FakeService>(j_, "heartbeat");
    p.graph_push = std::make_shared<FakeService>(j_, "graph-push");
    return app;
  }

  testutil::TempEnv env_;
  Journal j_;
  StopEventQueue stops_{kStopEventCapacity};
  std::ostringstream out_;
};

TEST_F(RunLoopTest, FailedServiceStartStopsTheStartedOnesAndTheListenersAndExitsOne) {
  env_.SetEnv("TOVRA_LOCAL_MODE", "1");
  auto app = Hub();
  app->parts().api = std::make_shared<FakeService>(j_, "api", /*fail_start=*/true);
  app->parts().proxy = std::make_shared<FakeService>(j_, "proxy");

  EXPECT_EQ(app->Run(), 1);
  EXPECT_THAT(j_.Entries(),
              ElementsAre("start es-listener", "start otel-receiver", "start registration", "start forwarder",
                          "start scanner", "start api", "stop scanner", "stop forwarder", "stop registration",
                          "stop es-listener", "stop otel-receiver"));
  EXPECT_THAT(LogText(), HasSubstr("failed to start services: service api: bind 127.0.0.1:8080"));
  EXPECT_FALSE(app->TeardownReady().Raised());
}

TEST_F(RunLoopTest, SignalRunsTheOrderedShutdownAndExitsZero) {
  struct Case {
    bool local_mode;
    std::vector<std::string> started;
  };
  const std::vector<Case> cases = {
      {true, {"registration", "forwarder", "scanner", "proxy"}},
      {false, {"registration", "forwarder", "scanner", "heartbeat", "graph-push", "proxy"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.local_mode);
    j_.Clear();
    if (tc.local_mode) {
      env_.SetEnv("TOVRA_LOCAL_MODE", "1");
    } else {
      env_.UnsetEnv("TOVRA_LOCAL_MODE");
    }
    auto app = Hub();
    app->parts().proxy = std::make_shared<FakeService>(j_, "proxy");
    // Held from before the run, as a signal during the build would be.
    ASSERT_EQ(stops_.TrySend(StopEvent{.signo = SIGTERM}), task::SendResult::kSent);

    EXPECT_EQ(app->Run(), 0);
    EXPECT_TRUE(app->TeardownReady().Raised());
    std::vector<std::string> want = {"start es-listener", "start otel-receiver"};
    for (const auto& s : tc.started) want.push_back("start " + s);
    for (auto s : {"lane-state-stop", "input-recorder-close", "end-active-sessions", "corpus-capture-close"}) {
      want.push_back(s);
    }
    want.push_back("stop es-listener");
    want.push_back("stop otel-receiver");
    want.push_back("proxy-tool-call-park-flush");
    for (auto it = tc.started.rbegin(); it != tc.started.rend(); ++it) want.push_back("stop " + *it);
    want.push_back("claimcheck-stop");
    EXPECT_EQ(j_.Entries(), want);
    EXPECT_THAT(LogText(), HasSubstr("received signal terminated, shutting down daemon..."));
    EXPECT_EQ(out_.str(), "");  // no API service, nothing printed
  }
}

TEST_F(RunLoopTest, FailingProxyServeLoopEndsTheDaemonWithExitOne) {
  auto app = Hub();
  app->parts().proxy = std::make_shared<ProxyService>(
      std::make_shared<FakeProxy>(Error("listen tcp :9090: bind: address already in use")),
      [this](const Error& e) { (void)stops_.TrySend(StopEvent{.proxy_error = e}); });
  EXPECT_EQ(app->Run(), 1);
  EXPECT_THAT(LogText(), HasSubstr("forward proxy error: listen tcp :9090: bind: address already in use"));
  EXPECT_TRUE(j_.WaitFor("claimcheck-stop"));
}

TEST_F(RunLoopTest, ClosedProxyAfterASignalIsACleanStop) {
  auto app = Hub();
  app->parts().proxy = std::make_shared<ProxyService>(
      std::make_shared<FakeProxy>(), [this](const Error& e) { (void)stops_.TrySend(StopEvent{.proxy_error = e}); });
  ASSERT_EQ(stops_.TrySend(StopEvent{.signo = SIGINT}), task::SendResult::kSent);
  EXPECT_EQ(app->Run(), 0);
  EXPECT_THAT(LogText(), HasSubstr("received signal interrupt, shutting down daemon..."));
}

TEST_F(RunLoopTest, HookLaneStartsInOrderAndItsStopWaitsForTheDrain) {
  auto app = Hub();
  HookLaneParts& h = app->parts().hook_lane;
  h.start_approval_drain = [this](const task::Context&) { j_.Add("approval-drain"); };
  h.start_approval = [this](const task::Context&) { j_.Add("approval"); };
  h.start_listener = [this](const task::Context&) { j_.Add("listener"); };
  h.intent_drain = [this](const task::Context& lane) {
    while (!lane.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    j_.Add("drained");
  };
  h.wait_listener = [this] { j_.Add("listener-waited"); };
  h.stop_approval = [this] { j_.Add("approval-stopped"); };
  ASSERT_EQ(stops_.TrySend(StopEvent{.signo = SIGTERM}), task::SendResult::kSent);
  EXPECT_EQ(app->Run(), 0);
  auto e = j_.Entries();
  auto pos = [&](const std::string& s) { return std::find(e.begin(), e.end(), s) - e.begin(); };
  EXPECT_LT(pos("approval-drain"), pos("approval"));
  EXPECT_LT(pos("approval"), pos("listener"));
  EXPECT_LT(pos("corpus-capture-close"), pos("listener-waited"));
  EXPECT_LT(pos("listener-waited"), pos("approval-stopped"));
  EXPECT_LT(pos("drained"), pos("proxy-tool-call-park-flush"));
}

}  // namespace
}  // namespace tovra::daemon
