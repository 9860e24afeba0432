#include "internal/buffer/ring.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::buffer {
namespace {

using Payloads = std::vector<std::string>;

std::unique_ptr<Ring> MakeRing(int64_t capacity) {
  auto ring = Ring::Create(capacity);
  EXPECT_TRUE(ring.has_value());
  return ring ? std::move(*ring) : nullptr;
}

TEST(Ring, CapacityBelowOneIsRefused) {
  for (int64_t capacity : {int64_t{0}, int64_t{-1}, INT64_MIN}) {
    auto ring = Ring::Create(capacity);
    ASSERT_FALSE(ring.has_value()) << capacity;
    EXPECT_TRUE(Is(ring.error(), kErrBadCapacity)) << capacity;
  }
}

TEST(Ring, FullRingDropsTheOldest) {
  auto ring = MakeRing(3);
  ASSERT_NE(ring, nullptr);
  EXPECT_FALSE(ring->Push("A"));
  EXPECT_FALSE(ring->Push("B"));
  EXPECT_FALSE(ring->IsFull());
  EXPECT_FALSE(ring->Push("C"));
  EXPECT_TRUE(ring->IsFull());
  EXPECT_TRUE(ring->Push("D"));
  EXPECT_EQ(ring->Len(), 3u);
  EXPECT_EQ(ring->Cap(), 3u);
  EXPECT_EQ(ring->Drain(), (Payloads{"B", "C", "D"}));

  EXPECT_EQ(ring->Len(), 0u);
  EXPECT_FALSE(ring->IsFull());
  EXPECT_FALSE(ring->Push("E"));
  EXPECT_EQ(ring->Drain(), (Payloads{"E"}));
}

TEST(Ring, DrainOfEmptyRingChangesNothing) {
  auto ring = MakeRing(2);
  ASSERT_NE(ring, nullptr);
  EXPECT_TRUE(ring->Drain().empty());
  EXPECT_EQ(ring->Len(), 0u);
  EXPECT_FALSE(ring->Push("x"));
  EXPECT_FALSE(ring->Push("y"));
  EXPECT_TRUE(ring->Push("z"));
  EXPECT_EQ(ring->Drain(), (Payloads{"y", "z"}));
  EXPECT_TRUE(ring->Drain().empty());
}

TEST(Ring, CapacityOneKeepsTheNewest) {
  auto ring = MakeRing(1);
  ASSERT_NE(ring, nullptr);
  EXPECT_FALSE(ring->Push("a"));
  EXPECT_TRUE(ring->Push("b"));
  EXPECT_TRUE(ring->Push("c"));
  EXPECT_EQ(ring->Drain(), (Payloads{"c"}));
}

TEST(Ring, WrapsAroundAfterPartialDrains) {
  auto ring = MakeRing(4);
  ASSERT_NE(ring, nullptr);
  Payloads expected;
  for (int round = 0; round < 5; ++round) {
    expected.clear();
    for (int i = 0; i < 6; ++i) {
      std::string p = std::to_string(round) + ":" + std::to_string(i);
      EXPECT_EQ(ring->Push(p), i >= 4);
      expected.push_back(p);
    }
    expected.erase(expected.begin(), expected.begin() + 2);
    EXPECT_EQ(ring->Drain(), expected);
  }
}

TEST(Ring, ConcurrentPushesLoseNothingButTheDropped) {
  auto ring = MakeRing(64);
  ASSERT_NE(ring, nullptr);
  constexpr int kThreads = 4;
  constexpr int kEach = 1000;
  std::atomic<int> dropped{0};
  std::atomic<int> drained{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (ring->Push(std::to_string(t) + "/" + std::to_string(i))) ++dropped;
        if (i % 100 == 0) drained += static_cast<int>(ring->Drain().size());
      }
    });
  }
  for (auto& th : threads) th.join();
  drained += static_cast<int>(ring->Drain().size());
  EXPECT_EQ(drained.load() + dropped.load(), kThreads * kEach);
}

}  // namespace
}  // namespace tovra::buffer
