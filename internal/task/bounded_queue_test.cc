#include "internal/task/bounded_queue.h"

#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::task {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

TEST(BoundedQueue, ZeroCapacity) {
  BoundedQueue<int> q(0);
  EXPECT_EQ(q.Capacity(), 1u);
  EXPECT_EQ(q.TrySend(1), SendResult::kSent);
  EXPECT_EQ(q.TrySend(2), SendResult::kFull);
  EXPECT_EQ(q.TryReceive(), 1);

  auto refused = BoundedQueue<int>::Create(0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), kErrZeroCapacity));
  auto made = BoundedQueue<int>::Create(3);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ((*made)->Capacity(), 3u);
}

TEST(BoundedQueue, TrySendFullAndClosedKeepTheItem) {
  BoundedQueue<std::unique_ptr<int>> q(2);
  EXPECT_EQ(q.TrySend(std::make_unique<int>(1)), SendResult::kSent);
  EXPECT_EQ(q.TrySend(std::make_unique<int>(2)), SendResult::kSent);
  auto third = std::make_unique<int>(3);
  EXPECT_EQ(q.TrySend(std::move(third)), SendResult::kFull);
  ASSERT_NE(third, nullptr);  // not consumed
  EXPECT_EQ(q.Size(), 2u);
  q.Close();
  EXPECT_TRUE(q.Closed());
  EXPECT_EQ(q.TrySend(std::move(third)), SendResult::kClosed);
  ASSERT_NE(third, nullptr);
  q.Close();  // idempotent
}

TEST(BoundedQueue, DrainsInOrderAfterClose) {
  BoundedQueue<int> q(4);
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(q.TrySend(i), SendResult::kSent);
  q.Close();
  // A background context would wait for ever on an open empty queue.
  EXPECT_EQ(q.Receive(Background()), 1);
  EXPECT_EQ(q.Receive(steady_clock::now() + 1h), 2);
  std::stop_source never;
  EXPECT_EQ(q.Receive(never.get_token()), 3);
  EXPECT_EQ(q.Receive(Background()), std::nullopt);
  EXPECT_EQ(q.Receive(steady_clock::now() + 1h), std::nullopt);
  EXPECT_EQ(q.Receive(never.get_token()), std::nullopt);
  EXPECT_EQ(q.TryReceive(), std::nullopt);
}

TEST(BoundedQueue, ReceiveDeadline) {
  BoundedQueue<int> q(1);
  EXPECT_EQ(q.Receive(steady_clock::now() - 1s), std::nullopt);
  EXPECT_EQ(q.Receive(steady_clock::now() + 5ms), std::nullopt);
  ASSERT_EQ(q.TrySend(7), SendResult::kSent);
  EXPECT_EQ(q.Receive(steady_clock::now() - 1s), 7);  // waiting item still taken

  auto st = q.TrySend(8);
  ASSERT_EQ(st, SendResult::kSent);
  Context expired = WithTimeout(Background(), 0ns);
  EXPECT_EQ(q.Receive(expired), std::nullopt);  // an ended context takes nothing
  EXPECT_EQ(q.Size(), 1u);
  EXPECT_EQ(q.Receive(WithTimeout(Background(), 5ms)), 8);
  EXPECT_EQ(q.Receive(WithTimeout(Background(), 5ms)), std::nullopt);
}

TEST(BoundedQueue, BlockedReceiverWakes) {
  BoundedQueue<int> q(1);
  {  // by an item
    std::jthread sender([&] {
      std::this_thread::sleep_for(5ms);
      q.TrySend(42);
    });
    EXPECT_EQ(q.Receive(Background()), 42);
  }
  {  // by cancellation
    Context ctx = WithCancel(Background());
    std::jthread canceller([&] {
      std::this_thread::sleep_for(5ms);
      ctx.Cancel();
    });
    EXPECT_EQ(q.Receive(ctx), std::nullopt);
  }
  {  // by a stop request
    std::optional<int> got = 1;
    std::jthread worker([&](std::stop_token st) { got = q.Receive(st); });
    std::this_thread::sleep_for(5ms);
    worker.request_stop();
    worker.join();
    EXPECT_EQ(got, std::nullopt);
  }
  {  // by close
    std::jthread closer([&] {
      std::this_thread::sleep_for(5ms);
      q.Close();
    });
    EXPECT_EQ(q.Receive(Background()), std::nullopt);
  }
}

// TrySendThenWake queues at once and leaves the waiting receiver's wake-up
// to the caller: Now(), or the Wake's end; refused sends keep the item and
// owe no wake-up.
TEST(BoundedQueue, SendThenWake) {
  using Q = BoundedQueue<std::unique_ptr<int>>;
  {  // nobody waits: queued, nothing owed
    Q q(1);
    Q::Wake wake;
    ASSERT_EQ(q.TrySendThenWake(std::make_unique<int>(1), &wake), SendResult::kSent);
    EXPECT_FALSE(wake.Armed());
    auto second = std::make_unique<int>(2);
    EXPECT_EQ(q.TrySendThenWake(std::move(second), &wake), SendResult::kFull);
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(wake.Armed());
    EXPECT_EQ(**q.TryReceive(), 1);
    q.Close();
    EXPECT_EQ(q.TrySendThenWake(std::move(second), &wake), SendResult::kClosed);
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(wake.Armed());
  }
  for (const bool by_end : {false, true}) {  // a receiver waits: woken by Now() or by the Wake's end
    Q q(2);
    std::stop_source stop;
    auto got = std::async(std::launch::async, [&] { return q.Receive(stop.get_token()); });
    std::this_thread::sleep_for(20ms);  // the receiver is in its wait by now
    std::optional<Q::Wake> wake(std::in_place);
    ASSERT_EQ(q.TrySendThenWake(std::make_unique<int>(7), &*wake), SendResult::kSent);
    ASSERT_TRUE(wake->Armed());
    EXPECT_EQ(got.wait_for(20ms), std::future_status::timeout) << by_end;
    EXPECT_EQ(q.Size(), 1u);
    if (by_end) {
      wake.reset();
    } else {
      wake->Now();
      EXPECT_FALSE(wake->Armed());
    }
    ASSERT_EQ(got.wait_for(2s), std::future_status::ready) << by_end;
    auto item = got.get();
    ASSERT_TRUE(item.has_value()) << by_end;
    EXPECT_EQ(**item, 7);
  }
}

TEST(BoundedQueue, SendWaitsForRoom) {
  BoundedQueue<std::unique_ptr<int>> q(1);
  ASSERT_TRUE(q.Send(Background(), std::make_unique<int>(1)).has_value());

  auto item = std::make_unique<int>(2);
  auto st = q.Send(WithTimeout(Background(), 10ms), std::move(item));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kErrDeadlineExceeded));
  ASSERT_NE(item, nullptr);

  Context cancelled = WithCancel(Background());
  cancelled.Cancel();
  BoundedQueue<int> roomy(4);
  st = roomy.Send(cancelled, 1);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kErrCanceled));
  EXPECT_EQ(roomy.Size(), 0u);

  std::jthread receiver([&] {
    std::this_thread::sleep_for(5ms);
    q.TryReceive();
  });
  ASSERT_TRUE(q.Send(Background(), std::move(item)).has_value());
  receiver.join();
  EXPECT_EQ(**q.TryReceive(), 2);
}

TEST(BoundedQueue, CloseFailsSends) {
  BoundedQueue<int> q(1);
  ASSERT_EQ(q.TrySend(1), SendResult::kSent);
  std::jthread closer([&] {
    std::this_thread::sleep_for(5ms);
    q.Close();
  });
  auto st = q.Send(Background(), 2);  // blocked on a full queue, then closed
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kErrQueueClosed));
  EXPECT_EQ(st.error().Text(), "queue closed");
  EXPECT_EQ(q.TryReceive(), 1);
}

TEST(BoundedQueue, ManyProducersManyConsumersDeliverEachItemOnce) {
  BoundedQueue<int> q(8);
  constexpr int kProducers = 4, kPerProducer = 2000;
  std::mutex mu;
  std::multiset<int> seen;
  std::vector<std::jthread> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      while (auto v = q.Receive(Background())) {
        std::lock_guard lock(mu);
        seen.insert(*v);
      }
    });
  }
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(q.Send(Background(), p * kPerProducer + i).has_value());
      });
    }
  }
  q.Close();
  consumers.clear();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kProducers * kPerProducer));
  for (int i = 0; i < kProducers * kPerProducer; ++i) EXPECT_EQ(seen.count(i), 1u) << i;
}

// A queue fed a stream: its worker lingers before the wait that sends signal.
using Lingering = BoundedQueue<int, LingerBeforeWait<1000>>;
constexpr std::chrono::milliseconds kLinger{1};
static_assert(LingerBeforeWait<1000>::kReceiveLinger == kLinger);

TEST(LingeringQueue, BoundedFifoThatRefusesWhenFullOrClosed) {
  Lingering q(2);
  EXPECT_EQ(q.Capacity(), 2u);
  EXPECT_EQ(q.TrySend(1), SendResult::kSent);
  EXPECT_EQ(q.TrySend(2), SendResult::kSent);
  EXPECT_EQ(q.TrySend(3), SendResult::kFull);
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.TryReceive(), 1);
  q.Close();
  EXPECT_TRUE(q.Closed());
  EXPECT_EQ(q.TrySend(4), SendResult::kClosed);
  // Queued items still come out after the close, then nothing.
  EXPECT_EQ(q.Receive(std::stop_token()), 2);
  EXPECT_EQ(q.Receive(std::stop_token()), std::nullopt);
  EXPECT_EQ(Lingering(0).Capacity(), 1u);
}

TEST(LingeringQueue, AWaitingReceiverGetsLaterSendsAndEndsOnStopOrClose) {
  struct Case {
    const char* name;
    int end;  // 0: a send arrives, 1: stop, 2: close
  };
  for (const Case c : {Case{"send", 0}, Case{"stop", 1}, Case{"close", 2}}) {
    Lingering q(4);
    std::stop_source stop;
    auto got = std::async(std::launch::async, [&] { return q.Receive(stop.get_token()); });
    // Well past the linger: the receiver is in the wait that sends signal.
    std::this_thread::sleep_for(kLinger * 20);
    if (c.end == 0) {
      ASSERT_EQ(q.TrySend(7), SendResult::kSent);
    } else if (c.end == 1) {
      stop.request_stop();
    } else {
      q.Close();
    }
    ASSERT_EQ(got.wait_for(2s), std::future_status::ready) << c.name;
    EXPECT_EQ(got.get(), c.end == 0 ? std::optional<int>(7) : std::nullopt) << c.name;
  }
}

TEST(LingeringQueue, ItemsSentDuringTheLingerAreReceived) {
  Lingering q(1024);
  std::atomic<int> received{0};
  std::jthread drain([&](std::stop_token st) {
    while (q.Receive(st)) received.fetch_add(1);
  });
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(q.TrySend(i), SendResult::kSent);
    if (i % 50 == 0) std::this_thread::sleep_for(200us);
  }
  for (int i = 0; i < 2000 && received.load() < 500; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(received.load(), 500);
}

}  // namespace
}  // namespace tovra::task
