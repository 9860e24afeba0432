#include "internal/monitor/monitor.h"

#include <chrono>
#include <optional>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

namespace tovra::monitor {
namespace {

using namespace std::chrono_literals;

TEST(Monitor, DoesNothing) {
  Monitor m;
  std::stop_source stop;
  m.Start(stop.get_token());
  EXPECT_TRUE(m.WatchPID(1234).has_value());
  EXPECT_EQ(m.DylibPath(), "");
  m.Stop();
  m.Stop();
}

TEST(Monitor, ActionsNeverDeliverWhileRunning) {
  Monitor m;
  auto actions = m.Actions();
  ASSERT_NE(actions, nullptr);
  EXPECT_EQ(actions->Receive(std::chrono::steady_clock::now() + 50ms), std::nullopt);
  EXPECT_FALSE(actions->Closed());
  EXPECT_NE(m.Actions(), actions);  // a new queue on every call
}

TEST(Monitor, StopEndsEveryDrain) {
  Monitor m;
  auto first = m.Actions();
  auto second = m.Actions();
  std::jthread drain_first([first] {
    while (first->Receive(std::stop_token{})) {
    }
  });
  std::jthread drain_second([second] {
    while (second->Receive(std::stop_token{})) {
    }
  });
  m.Stop();
  drain_first.join();
  drain_second.join();
  EXPECT_TRUE(first->Closed());
  EXPECT_TRUE(second->Closed());
  // After the stop a new queue comes closed, so its reader cannot hang.
  EXPECT_TRUE(m.Actions()->Closed());
}

TEST(Monitor, StartSignalStopsIt) {
  Monitor m;
  std::stop_source stop;
  m.Start(stop.get_token());
  auto actions = m.Actions();
  std::jthread drain([actions] {
    while (actions->Receive(std::stop_token{})) {
    }
  });
  stop.request_stop();
  drain.join();
  EXPECT_TRUE(actions->Closed());

  // A signal that has fired already stops the monitor at Start.
  Monitor late;
  auto late_actions = late.Actions();
  late.Start(stop.get_token());
  EXPECT_TRUE(late_actions->Closed());
}

TEST(Monitor, DestructionClosesQueuesThatOutliveIt) {
  std::shared_ptr<ActionQueue> actions;
  std::stop_source stop;
  {
    Monitor m;
    m.Start(stop.get_token());
    actions = m.Actions();
  }
  EXPECT_TRUE(actions->Closed());
  stop.request_stop();  // the monitor is gone: its callback must not run
}

}  // namespace
}  // namespace tovra::monitor
