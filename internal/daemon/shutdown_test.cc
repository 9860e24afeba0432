#include "internal/daemon/shutdown.h"

#include <latch>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/daemon/daemon_app.h"
#include "internal/daemon/daemon_test_fakes.h"
#include "internal/log/log.h"

namespace tovra::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::FakeService;
using testing::Journal;

std::vector<std::string> AllSteps() { return {kTeardownStepNames.begin(), kTeardownStepNames.end()}; }

std::string LogText() {
  std::string all;
  for (const auto& l : log::RecentLines(200)) all += l + "\n";
  return all;
}

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override { log::ResetForTesting(); }
};

TEST_F(ShutdownTest, PublishedStateRunsTheElevenStepsInOrder) {
  Journal j;
  auto app = testing::NewFakeHub(j);
  auto mgr = std::make_shared<ServiceManager>();
  mgr->Add("forwarder", std::make_shared<FakeService>(j, "forwarder"));
  mgr->Add("proxy", std::make_shared<FakeService>(j, "proxy"));
  ASSERT_TRUE(mgr->StartAll(task::Background()));
  app->PublishTeardown(TeardownState{mgr, [&j] { j.Add("hook-lane-drain"); }, true, true});
  EXPECT_TRUE(app->TeardownReady().Raised());

  app->Shutdown(task::Background());
  EXPECT_THAT(j.Entries(),
              ElementsAre("start forwarder", "start proxy", "lane-state-stop", "input-recorder-close",
                          "end-active-sessions", "corpus-capture-close", "stop es-listener", "stop otel-receiver",
                          "hook-lane-drain", "proxy-tool-call-park-flush", "stop proxy", "stop forwarder",
                          "claimcheck-stop"));
  EXPECT_EQ(app->ShutdownTruncated(), "");
  EXPECT_THAT(LogText(), ::testing::Not(HasSubstr("TRUNCATED")));

  // A second call runs nothing and logs nothing.
  const auto before = j.Entries().size();
  const auto lines = log::RecentLines(1000).size();
  app->Shutdown(task::Background());
  EXPECT_EQ(j.Entries().size(), before);
  EXPECT_EQ(log::RecentLines(1000).size(), lines);
}

TEST_F(ShutdownTest, StopBeforePublicationFlushesOnlyPreServiceState) {
  Journal j;
  auto app = testing::NewFakeHub(j);
  app->Shutdown(task::Background());
  EXPECT_THAT(j.Entries(), ElementsAre("lane-state-stop", "input-recorder-close", "end-active-sessions",
                                       "corpus-capture-close", "proxy-tool-call-park-flush", "claimcheck-stop"));
  EXPECT_THAT(LogText(), HasSubstr("shutdown: teardown state not published yet (stop during startup)"));
}

TEST_F(ShutdownTest, HookLanePublishedAfterTheShutdownBeganIsStillDrained) {
  Journal j;
  auto app = testing::NewFakeHub(j);
  std::latch entered(1), release(1);
  app->parts().stop_lane_state = [&] {
    entered.count_down();
    release.wait();
  };
  std::thread t([&] { app->Shutdown(task::Background()); });
  entered.wait();
  app->PublishTeardown(TeardownState{nullptr, [&j] { j.Add("hook-lane-drain"); }, true, true});
  release.count_down();
  t.join();
  auto e = j.Entries();
  EXPECT_NE(std::find(e.begin(), e.end(), "hook-lane-drain"), e.end());
  // The flags were read before publication: the listeners stay untouched.
  EXPECT_EQ(std::find(e.begin(), e.end(), "stop es-listener"), e.end());
}

struct TruncationCase {
  std::string blocked_step;
  int done;
  std::vector<std::string> abandoned;
};

TEST_F(ShutdownTest, DeadlineNamesTheRunningStepAndTheAbandonedOnes) {
  const std::vector<TruncationCase> cases = {
      {"lane-state-stop", 0, AllSteps()},
      {"services-stop-all", 9, {"services-stop-all", "claimcheck-stop"}},
      {"claimcheck-stop", 10, {"claimcheck-stop"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.blocked_step);
    log::ResetForTesting();
    auto release = std::make_shared<std::latch>(1);
    auto entered = std::make_shared<std::latch>(1);
    auto ran_after = std::make_shared<std::atomic<int>>(0);
    std::vector<TeardownStep> steps;
    bool past = false;
    for (auto name : kTeardownStepNames) {
      if (name == tc.blocked_step) {
        steps.push_back({name, [release, entered] {
                           entered->count_down();
                           release->wait();
                         }});
        past = true;
      } else if (past) {
        steps.push_back({name, [ran_after] { ++*ran_after; }});
      } else {
        steps.push_back({name, [] {}});
      }
    }
    // The stop comes while the blocked step runs, whatever the machine's speed.
    task::Context ctx = task::WithCancel(task::Background());
    std::thread stopper([entered, ctx] {
      entered->wait();
      ctx.Cancel();
    });
    auto out = RunTeardownSteps(std::move(steps), ctx);
    stopper.join();
    EXPECT_FALSE(out.finished);
    EXPECT_EQ(out.done, tc.done);
    EXPECT_EQ(out.running, tc.blocked_step);
    EXPECT_THAT(out.abandoned, ElementsAreArray(tc.abandoned));
    std::string joined;
    for (size_t i = 0; i < tc.abandoned.size(); ++i) joined += (i ? " " : "") + tc.abandoned[i];
    EXPECT_THAT(LogText(), HasSubstr("shutdown: TRUNCATED FLUSH — ctx expired (context canceled) after " +
                                     std::to_string(tc.done) + "/11 teardown steps; step \"" + tc.blocked_step +
                                     "\" was still running; abandoned: [" + joined + "]"));
    // The runner goes on in the background once the step ends.
    release->count_down();
    for (int i = 0; i < 500 && *ran_after < static_cast<int>(tc.abandoned.size()) - 1; ++i) {
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(*ran_after, static_cast<int>(tc.abandoned.size()) - 1);
  }
}

TEST_F(ShutdownTest, HubRecordsTheTruncatedStep) {
  Journal j;
  auto app = testing::NewFakeHub(j);
  auto release = std::make_shared<std::latch>(1);
  struct Blocking final : Service {
    std::shared_ptr<std::latch> release;
    Status Start(const task::Context&) override { return {}; }
    Status Stop() override {
      release->wait();
      return {};
    }
  };
  auto entered = std::make_shared<std::latch>(1);
  struct Entering final : Service {
    std::shared_ptr<std::latch> entered;
    Status Start(const task::Context&) override { return {}; }
    Status Stop() override {
      entered->count_down();
      return {};
    }
  };
  auto blocking = std::make_shared<Blocking>();
  blocking->release = release;
  auto entering = std::make_shared<Entering>();
  entering->entered = entered;
  auto mgr = std::make_shared<ServiceManager>();
  mgr->Add("forwarder", blocking);
  mgr->Add("proxy", entering);  // stops first, then the forwarder blocks
  ASSERT_TRUE(mgr->StartAll(task::Background()));
  app->PublishTeardown(TeardownState{mgr, nullptr, false, false});
  task::Context ctx = task::WithCancel(task::Background());
  std::thread stopper([entered, ctx] {
    entered->wait();
    ctx.Cancel();
  });
  app->Shutdown(ctx);
  stopper.join();
  EXPECT_EQ(app->ShutdownTruncated(), "services-stop-all");
  release->count_down();
  // The runner finishes in the background; wait so it never outlives j.
  EXPECT_TRUE(j.WaitFor("claimcheck-stop"));
}

}  // namespace
}  // namespace tovra::daemon
