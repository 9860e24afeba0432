#include "internal/hookverdict/judge_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace tovra::hookverdict {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What one RunHere told its answer, and where.
struct Told {
  int calls = 0;
  JudgeRun run = JudgeRun::kDone;
  Overlap overlap = Overlap::kAfter;
  std::thread::id thread;
  Clock::duration after{};  // from the start of RunHere
  bool work_running = false;  // the work had not ended yet
};

TEST(JudgePoolRunHere, AnswersOnceWhereAndWhenTheOutcomeIsKnown) {
  enum class Work { kReturns, kThrows, kOverruns };
  struct Case {
    const char* name;
    Work work;
    JudgeRun run;
    Overlap overlap;
    bool on_caller;
    std::string panic;
  };
  const std::vector<Case> cases = {
      {"in time: done, here", Work::kReturns, JudgeRun::kDone, Overlap::kAfter, true, ""},
      {"an exception: the panic after its description, here", Work::kThrows, JudgeRun::kPanic, Overlap::kAfter, true,
       "bad rule"},
      {"overrun: the timeout at the budget elsewhere, while the work runs on", Work::kOverruns, JudgeRun::kTimeout,
       Overlap::kDuring, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JudgePool pool(2);
    std::promise<void> answered;
    std::atomic<bool> work_ended{false};
    std::string panic;
    Told told;
    const auto t0 = Clock::now();
    pool.RunHere(
        [&] {
          if (c.work == Work::kThrows) throw std::runtime_error("bad rule");
          if (c.work == Work::kOverruns) {
            // Ends only once the timeout has been answered (or far past it).
            (void)answered.get_future().wait_for(5s);
            EXPECT_EQ(pool.late(), 1u);
          }
          work_ended = true;
        },
        20ms, [&](const std::string& what) { panic = what; },
        [&](JudgeRun run, Overlap overlap) {
          ++told.calls;
          told.run = run;
          told.overlap = overlap;
          told.thread = std::this_thread::get_id();
          told.after = Clock::now() - t0;
          told.work_running = !work_ended.load();
          if (c.work == Work::kThrows) EXPECT_EQ(panic, "bad rule");
          if (c.work == Work::kOverruns) answered.set_value();
        });
    // RunHere is back only once both the work and the answer have ended.
    EXPECT_TRUE(work_ended.load() || c.work == Work::kThrows);
    EXPECT_EQ(told.calls, 1);
    EXPECT_EQ(told.run, c.run);
    EXPECT_EQ(told.overlap, c.overlap);
    EXPECT_EQ(told.thread == std::this_thread::get_id(), c.on_caller);
    EXPECT_EQ(told.work_running, c.work == Work::kOverruns || c.work == Work::kThrows);
    EXPECT_EQ(panic, c.panic);
    if (c.work == Work::kOverruns) {
      EXPECT_GE(told.after, 20ms);
      EXPECT_LT(told.after, 2s);
    }
    EXPECT_EQ(pool.late(), 0u);
  }
}

TEST(JudgePoolRunHere, LateRunsAreBoundedByTheWorkers) {
  JudgePool pool(2);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> started{0}, timeouts{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] {
      pool.RunHere(
          [&] {
            ++started;
            gate.wait();
          },
          10ms, nullptr, [&](JudgeRun run, Overlap) { timeouts += run == JudgeRun::kTimeout; });
    });
  }
  for (int i = 0; i < 500 && (timeouts.load() < 2 || pool.late() < 2); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(timeouts.load(), 2);
  EXPECT_EQ(pool.late(), 2u);
  // Every late run holds its share: the next frame is answered at once, on
  // its own thread, and its work never starts.
  bool ran = false;
  Told told;
  const auto t0 = Clock::now();
  pool.RunHere([&] { ran = true; }, 10ms, nullptr, [&](JudgeRun run, Overlap overlap) {
    ++told.calls;
    told.run = run;
    told.overlap = overlap;
    told.thread = std::this_thread::get_id();
  });
  EXPECT_LT(Clock::now() - t0, 10ms);
  EXPECT_FALSE(ran);
  EXPECT_EQ(told.calls, 1);
  EXPECT_EQ(told.run, JudgeRun::kTimeout);
  EXPECT_EQ(told.overlap, Overlap::kAfter);
  EXPECT_EQ(told.thread, std::this_thread::get_id());
  // The pool's own workers count against the same bound.
  EXPECT_EQ(pool.Run([] {}, 10ms), JudgeRun::kTimeout);
  release.set_value();
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(pool.late(), 0u);
  JudgeRun again = JudgeRun::kTimeout;
  pool.RunHere([] {}, 10ms, nullptr, [&](JudgeRun run, Overlap) { again = run; });
  EXPECT_EQ(again, JudgeRun::kDone);
}

TEST(JudgePoolRunHere, ManyCallersAtOnceEachGetTheirOwnAnswer) {
  // Runs ending in time, some overrunning, from several threads: every
  // answer once, none lost to another run's deadline.
  JudgePool pool(8);
  std::atomic<int> done{0}, timeouts{0}, calls{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const bool slow = t == 0 && i % 10 == 0;
        pool.RunHere([slow] { if (slow) std::this_thread::sleep_for(40ms); }, slow ? 5ms : 2s, nullptr,
                     [&](JudgeRun run, Overlap) {
                       ++calls;
                       done += run == JudgeRun::kDone;
                       timeouts += run == JudgeRun::kTimeout;
                     });
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(calls.load(), 400);
  EXPECT_EQ(timeouts.load(), 5);
  EXPECT_EQ(done.load(), 395);
  EXPECT_EQ(pool.late(), 0u);
}

}  // namespace
}  // namespace tovra::hookverdict
