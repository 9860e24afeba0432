#include "internal/hooklistener/intent_channel.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace tovra::hooklistener {
namespace {

using namespace std::chrono_literals;

TEST(LingeringQueue, BoundedFifoThatRefusesWhenFullOrClosed) {
  LingeringQueue<int> q(2);
  EXPECT_EQ(q.Capacity(), 2u);
  EXPECT_EQ(q.TrySend(1), task::SendResult::kSent);
  EXPECT_EQ(q.TrySend(2), task::SendResult::kSent);
  EXPECT_EQ(q.TrySend(3), task::SendResult::kFull);
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.TryReceive(), 1);
  q.Close();
  EXPECT_TRUE(q.Closed());
  EXPECT_EQ(q.TrySend(4), task::SendResult::kClosed);
  // Queued items still come out after the close, then nothing.
  EXPECT_EQ(q.Receive(std::stop_token()), 2);
  EXPECT_EQ(q.Receive(std::stop_token()), std::nullopt);
  EXPECT_EQ(LingeringQueue<int>(0).Capacity(), 1u);
}

TEST(LingeringQueue, AWaitingReceiverGetsLaterSendsAndEndsOnStopOrClose) {
  struct Case {
    const char* name;
    int end;  // 0: a send arrives, 1: stop, 2: close
  };
  for (const Case c : {Case{"send", 0}, Case{"stop", 1}, Case{"close", 2}}) {
    LingeringQueue<int> q(4);
    std::stop_source stop;
    auto got = std::async(std::launch::async, [&] { return q.Receive(stop.get_token()); });
    // Well past the linger: the receiver is in the wait that sends signal.
    std::this_thread::sleep_for(kIntentLinger * 20);
    if (c.end == 0) ASSERT_EQ(q.TrySend(7), task::SendResult::kSent);
    if (c.end == 1) stop.request_stop();
    if (c.end == 2) q.Close();
    ASSERT_EQ(got.wait_for(2s), std::future_status::ready) << c.name;
    EXPECT_EQ(got.get(), c.end == 0 ? std::optional<int>(7) : std::nullopt) << c.name;
  }
}

TEST(LingeringQueue, ItemsSentDuringTheLingerAreReceived) {
  LingeringQueue<int> q(1024);
  std::atomic<int> received{0};
  std::jthread drain([&](std::stop_token st) {
    while (q.Receive(st)) received.fetch_add(1);
  });
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(q.TrySend(i), task::SendResult::kSent);
    if (i % 50 == 0) std::this_thread::sleep_for(200us);
  }
  for (int i = 0; i < 2000 && received.load() < 500; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(received.load(), 500);
}

}  // namespace
}  // namespace tovra::hooklistener
