#include "internal/clock/clock.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::clock {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

const system_clock::time_point kStart = system_clock::time_point(1136214245s);

TEST(Fake, AdvanceMovesBothReadings) {
  Fake fake(kStart);
  const Time t0 = fake.Now();
  EXPECT_EQ(t0.wall, kStart);
  fake.Advance(1500ms);
  const Time t1 = fake.Now();
  EXPECT_EQ(t1.wall - t0.wall, 1500ms);
  EXPECT_EQ(t1.mono - t0.mono, 1500ms);
  EXPECT_EQ(Since(fake, t0), 1500ms);
  EXPECT_EQ(Until(fake, t0.mono + 2s), 500ms);
}

TEST(Fake, NegativeAdvanceIsIgnored) {
  Fake fake(kStart);
  const Time t0 = fake.Now();
  fake.Advance(-5s);
  EXPECT_EQ(fake.Now().wall, t0.wall);
  EXPECT_EQ(fake.Now().mono, t0.mono);
}

TEST(Fake, WallJumpLeavesMonotonicAlone) {
  Fake fake(kStart);
  const Time t0 = fake.Now();
  fake.SetWall(kStart - 1h);
  fake.Advance(1s);
  EXPECT_EQ(fake.Now().wall, kStart - 1h + 1s);
  EXPECT_EQ(Since(fake, t0), 1s);
}

TEST(Fake, ConcurrentAdvancesAllCount) {
  Fake fake(kStart);
  const Time t0 = fake.Now();
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) fake.Advance(1ms);
    });
  }
  threads.clear();
  EXPECT_EQ(Since(fake, t0), 8s);
}

TEST(System, ReadingsMoveForward) {
  Clock& c = System();
  EXPECT_EQ(&c, &System());
  const Time a = c.Now();
  const Time b = c.Now();
  EXPECT_GE(b.mono, a.mono);
  EXPECT_GE(Since(c, a), 0ns);
}

}  // namespace
}  // namespace tovra::clock
