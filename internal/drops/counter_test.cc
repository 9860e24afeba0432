#include "internal/drops/counter.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/clock/clock.h"

namespace tovra::drops {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

struct Emitted {
  std::string layer;
  std::string reason;
  std::string action_type;
  Class cls;
  std::uint64_t count;
  system_clock::time_point start;
  system_clock::time_point end;
};

class FakeEmitter : public Emitter {
 public:
  void EmitDrop(std::string_view layer, std::string_view reason, std::string_view action_type,
                Class cls, std::uint64_t count, system_clock::time_point start,
                system_clock::time_point end) override {
    std::unique_lock lock(mu_);
    calls_.push_back(Emitted{std::string(layer), std::string(reason), std::string(action_type), cls,
                             count, start, end});
    cv_.notify_all();
    if (block_) cv_.wait(lock, [this] { return !block_; });
  }
  std::vector<Emitted> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // While blocked, EmitDrop records the call and then waits for Release.
  void Block() {
    std::lock_guard lock(mu_);
    block_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    block_ = false;
    cv_.notify_all();
  }
  bool WaitForCalls(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(30), [&] { return calls_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Emitted> calls_;
  bool block_ = false;
};

const system_clock::time_point kStart = system_clock::time_point(seconds(1700000000));

class CounterTest : public testing::Test {
 protected:
  clock::Fake clock_{kStart};
  std::shared_ptr<FakeEmitter> emitter_ = std::make_shared<FakeEmitter>();
  Counter counter_{emitter_, seconds(1), clock_};

  const Reason loss_ = detail::MakeReason("queue", "queue_full", Class::kLoss);
  const Reason analysis_ = detail::MakeReason("scan", "rate_limited", Class::kAnalysis);
};

TEST_F(CounterTest, RecordNZeroChangesNothing) {
  counter_.RecordN(loss_, "", 0);
  EXPECT_EQ(counter_.Stats(), Stats{});
  EXPECT_TRUE(counter_.DroppedByLayerClass().empty());
  EXPECT_TRUE(counter_.DroppedByReason().empty());
  EXPECT_EQ(counter_.Flush(), 0u);
}

TEST_F(CounterTest, InvalidReasonsCountAsUnclassifiedLoss) {
  for (int i = 0; i < 3; ++i) counter_.Record(Reason(), "");
  counter_.Record(detail::MakeReason("lane", "odd", static_cast<Class>(7)), "X");
  counter_.Record(detail::MakeReason("lane", "", Class::kAnalysis), "");

  const Stats s = counter_.Stats();
  EXPECT_EQ(s.unclassified, 5u);
  EXPECT_EQ(s.total_recorded, 5u);
  EXPECT_EQ(s.pending_buckets, 3u);
  EXPECT_EQ(counter_.DroppedByReason(),
            (std::vector<ReasonCount>{
                {"lane", "odd", Class::kLoss, 1},
                {"lane", "unclassified", Class::kLoss, 1},
                {"unclassified", "unclassified", Class::kLoss, 3},
            }));

  ASSERT_EQ(counter_.Flush(), 3u);
  bool saw_zero = false;
  for (const Emitted& e : emitter_->Calls()) {
    EXPECT_EQ(e.cls, Class::kLoss);
    if (e.layer == "unclassified") {
      saw_zero = true;
      EXPECT_EQ(e.reason, "unclassified");
      EXPECT_EQ(e.count, 3u);
    }
  }
  EXPECT_TRUE(saw_zero);
}

TEST_F(CounterTest, LossLeavesAtFirstTickOthersAfterSixtyIntervals) {
  counter_.Record(analysis_, "");
  clock_.Advance(milliseconds(400));
  counter_.RecordN(loss_, "LLM_HTTP_REQUEST", 4);
  clock_.Advance(milliseconds(600));

  ASSERT_EQ(counter_.Tick(), 1u);
  auto calls = emitter_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].layer, "queue");
  EXPECT_EQ(calls[0].reason, "queue_full");
  EXPECT_EQ(calls[0].action_type, "LLM_HTTP_REQUEST");
  EXPECT_EQ(calls[0].count, 4u);
  EXPECT_EQ(calls[0].start, kStart + milliseconds(400));
  EXPECT_EQ(calls[0].end, kStart + seconds(1));

  for (int t = 2; t < 60; ++t) {
    clock_.Advance(seconds(1));
    ASSERT_EQ(counter_.Tick(), 0u) << "tick at " << t << "s";
  }
  clock_.Advance(milliseconds(999));
  EXPECT_EQ(counter_.Tick(), 0u);  // 59.999 s old
  clock_.Advance(milliseconds(1));
  ASSERT_EQ(counter_.Tick(), 1u);  // exactly 60 intervals old
  calls = emitter_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].reason, "rate_limited");
  EXPECT_EQ(calls[1].start, kStart);
  EXPECT_EQ(calls[1].end, kStart + seconds(60));

  const Stats s = counter_.Stats();
  EXPECT_EQ(s.total_recorded, 5u);
  EXPECT_EQ(s.total_flushed, 5u);
  EXPECT_EQ(s.pending_buckets, 0u);
}

TEST_F(CounterTest, AgeIsMeasuredOnTheMonotonicClock) {
  counter_.Record(analysis_, "");
  clock_.SetWall(kStart + std::chrono::hours(5));
  EXPECT_EQ(counter_.Tick(), 0u);
  clock_.Advance(seconds(60));
  EXPECT_EQ(counter_.Tick(), 1u);
}

TEST_F(CounterTest, HoldCap) {
  struct Case {
    int fresh_analysis;
    std::size_t want_emitted;
    std::uint64_t want_cap_flushes;
  };
  // One loss bucket plus fresh analysis buckets.
  const std::vector<Case> cases = {{1024, 1025, 1}, {1023, 1, 0}};
  for (const Case& c : cases) {
    auto emitter = std::make_shared<FakeEmitter>();
    Counter counter(emitter, seconds(1), clock_);
    counter.Record(loss_, "");
    for (int i = 0; i < c.fresh_analysis; ++i) counter.Record(analysis_.Named(fmt::format("n{}", i)), "");
    EXPECT_EQ(counter.Tick(), c.want_emitted) << c.fresh_analysis;
    EXPECT_EQ(counter.Stats().hold_cap_flushes, c.want_cap_flushes);
    EXPECT_EQ(counter.Stats().pending_buckets, c.fresh_analysis + 1 - c.want_emitted);
  }
}

TEST_F(CounterTest, ExactlyTheCapStillLetsAgedBucketsGo) {
  counter_.Record(analysis_.Named("old"), "");
  clock_.Advance(seconds(60));
  for (int i = 0; i < 1023; ++i) counter_.Record(analysis_.Named(fmt::format("n{}", i)), "");
  ASSERT_EQ(counter_.Stats().pending_buckets, 1024u);
  EXPECT_EQ(counter_.Tick(), 1u);
  EXPECT_EQ(emitter_->Calls().at(0).reason, "old");
  EXPECT_EQ(counter_.Stats().hold_cap_flushes, 0u);
}

TEST_F(CounterTest, OneBucketPerActionType) {
  counter_.Record(loss_, "A");
  counter_.Record(loss_, "A");
  counter_.Record(loss_, "B");
  EXPECT_EQ(counter_.Stats().pending_buckets, 2u);
  EXPECT_EQ(counter_.Flush(), 2u);
  const auto calls = emitter_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  std::uint64_t a = 0, b = 0;
  for (const Emitted& e : calls) (e.action_type == "A" ? a : b) += e.count;
  EXPECT_EQ(a, 2u);
  EXPECT_EQ(b, 1u);
  EXPECT_EQ(counter_.DroppedByReason(), (std::vector<ReasonCount>{{"queue", "queue_full", Class::kLoss, 3}}));
}

TEST_F(CounterTest, ThirtyThirdReasonNameCountsAsOther) {
  for (int i = 0; i < 32; ++i) counter_.Record(loss_.Named(fmt::format("r{:02}", i)), "");
  counter_.RecordN(loss_.Named("r32"), "", 5);
  counter_.Record(loss_.Named("r00"), "");  // a name already seen stays itself

  const auto rows = counter_.DroppedByReason();
  ASSERT_EQ(rows.size(), 33u);
  EXPECT_EQ(rows[0], (ReasonCount{"queue", "_other", Class::kLoss, 5}));
  EXPECT_EQ(rows[1], (ReasonCount{"queue", "r00", Class::kLoss, 2}));
  EXPECT_EQ(rows[2], (ReasonCount{"queue", "r01", Class::kLoss, 1}));

  counter_.Flush();
  bool saw = false;
  for (const Emitted& e : emitter_->Calls()) {
    EXPECT_NE(e.reason, "_other");
    if (e.reason == "r32") {
      saw = true;
      EXPECT_EQ(e.count, 5u);
    }
  }
  EXPECT_TRUE(saw);
  EXPECT_EQ(counter_.DroppedByLayer().at("queue"), 38u);
}

TEST_F(CounterTest, LedgersAndOrder) {
  const Reason b_analysis = detail::MakeReason("b", "same", Class::kAnalysis);
  const Reason b_loss = detail::MakeReason("b", "same", Class::kLoss);
  const Reason b_other = detail::MakeReason("b", "alpha", Class::kTruncation);
  const Reason a_one = detail::MakeReason("a", "zzz", Class::kSuppression);
  counter_.RecordN(b_analysis, "", 2);
  counter_.RecordN(b_loss, "", 2);
  counter_.RecordN(b_other, "", 2);
  counter_.RecordN(detail::MakeReason("b", "big", Class::kAnalysis), "", 9);
  counter_.Record(a_one, "");

  EXPECT_EQ(counter_.DroppedByReason(), (std::vector<ReasonCount>{
                                            {"a", "zzz", Class::kSuppression, 1},
                                            {"b", "big", Class::kAnalysis, 9},
                                            {"b", "alpha", Class::kTruncation, 2},
                                            {"b", "same", Class::kLoss, 2},
                                            {"b", "same", Class::kAnalysis, 2},
                                        }));
  const auto by_lc = counter_.DroppedByLayerClass();
  EXPECT_EQ(by_lc, (std::map<LayerClass, std::uint64_t>{
                       {{"a", Class::kSuppression}, 1},
                       {{"b", Class::kLoss}, 2},
                       {{"b", Class::kAnalysis}, 11},
                       {{"b", Class::kTruncation}, 2},
                   }));
  EXPECT_EQ(LossTotal(by_lc), 2u);
  EXPECT_EQ(counter_.DroppedByLayer(), (std::map<std::string, std::uint64_t>{{"a", 1}, {"b", 15}}));

  // Cumulative ledgers survive a flush.
  counter_.Flush();
  EXPECT_EQ(counter_.DroppedByLayerClass(), by_lc);
}

TEST_F(CounterTest, FlushOnEmptyNeverCallsTheEmitter) {
  EXPECT_EQ(counter_.Flush(), 0u);
  EXPECT_EQ(counter_.Tick(), 0u);
  EXPECT_TRUE(emitter_->Calls().empty());
}

TEST_F(CounterTest, WithoutEmitterFlushedUnitsStillCount) {
  Counter counter(nullptr, seconds(1), clock_);
  counter.RecordN(analysis_, "", 7);
  EXPECT_EQ(counter.Flush(), 1u);
  EXPECT_EQ(counter.Stats().total_flushed, 7u);
}

TEST_F(CounterTest, NonPositiveIntervalIsOneSecond) {
  Counter counter(emitter_, std::chrono::nanoseconds(0), clock_);
  counter.Record(analysis_, "");
  clock_.Advance(seconds(59));
  EXPECT_EQ(counter.Tick(), 0u);
  clock_.Advance(seconds(1));
  EXPECT_EQ(counter.Tick(), 1u);
}

TEST_F(CounterTest, StopOnNeverStartedCounterFlushes) {
  counter_.Record(analysis_, "");
  counter_.Stop();
  EXPECT_EQ(emitter_->Calls().size(), 1u);
  counter_.Stop();  // a second Stop returns at once
  EXPECT_EQ(emitter_->Calls().size(), 1u);

  // Records after Stop accumulate; only Flush hands them on.
  counter_.Record(loss_, "");
  EXPECT_EQ(counter_.Stats().pending_buckets, 1u);
  EXPECT_EQ(counter_.Flush(), 1u);
}

TEST_F(CounterTest, StartAfterStopStartsNothing) {
  Counter counter(emitter_, milliseconds(1), clock_);
  counter.Stop();
  counter.Start();
  counter.Record(loss_, "");
  // A running flush task would emit the loss within a millisecond.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(emitter_->Calls().empty());
  EXPECT_EQ(counter.Stats().pending_buckets, 1u);
}

TEST_F(CounterTest, FlushTaskTicksAndFlushesOnStop) {
  Counter counter(emitter_, milliseconds(1), clock_);
  counter.Start();
  counter.Start();  // once only
  counter.Record(loss_, "");
  ASSERT_TRUE(emitter_->WaitForCalls(1));
  counter.Record(analysis_, "");  // held: the fake clock does not move
  counter.Stop();
  const auto calls = emitter_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].reason, "rate_limited");
}

TEST_F(CounterTest, SecondConcurrentStopWaitsForTheFirst) {
  counter_.Record(analysis_, "");
  emitter_->Block();
  std::atomic<bool> first_done{false};
  std::atomic<bool> second_done{false};
  std::jthread first([&] {
    counter_.Stop();
    first_done = true;
  });
  ASSERT_TRUE(emitter_->WaitForCalls(1));  // the first Stop is inside its flush
  std::jthread second([&] {
    counter_.Stop();
    second_done = true;
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(first_done);
  EXPECT_FALSE(second_done);
  emitter_->Release();
  first.join();
  second.join();
  EXPECT_TRUE(first_done);
  EXPECT_TRUE(second_done);
}

TEST_F(CounterTest, ConcurrentRecordsAndFlushesLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kEach = 5000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) counter_.Record(t % 2 ? loss_ : analysis_, "");
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        counter_.Flush();
        counter_.Tick();
      }
    });
  }
  counter_.Flush();
  std::uint64_t emitted = 0;
  for (const Emitted& e : emitter_->Calls()) emitted += e.count;
  EXPECT_EQ(emitted, static_cast<std::uint64_t>(kThreads * kEach));
  EXPECT_EQ(counter_.Stats().total_flushed, emitted);
}

TEST_F(CounterTest, BucketTakenByATickReopensWithItsOwnStart) {
  counter_.Record(analysis_, "A");
  clock_.Advance(seconds(60));
  ASSERT_EQ(counter_.Tick(), 1u);
  clock_.Advance(seconds(5));
  counter_.RecordN(analysis_, "A", 2);
  clock_.Advance(seconds(1));
  counter_.Record(analysis_, "A");
  ASSERT_EQ(counter_.Flush(), 1u);
  const auto calls = emitter_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].start, kStart);
  EXPECT_EQ(calls[0].count, 1u);
  EXPECT_EQ(calls[1].start, kStart + seconds(65));
  EXPECT_EQ(calls[1].count, 3u);
}

// Far more distinct keys than the counter keeps counters for (outside text
// can make any number): every one still counts, once.
TEST_F(CounterTest, ManyDistinctKeysAllCount) {
  constexpr int kKeys = 5000;
  for (int i = 0; i < kKeys; ++i) counter_.RecordN(loss_, fmt::format("tool_{}", i), 1 + i % 3);
  counter_.Record(loss_, "tool_4999");  // an existing key past the first few thousand
  std::uint64_t want = 1;
  for (int i = 0; i < kKeys; ++i) want += 1 + i % 3;

  EXPECT_EQ(counter_.Stats().pending_buckets, static_cast<std::uint64_t>(kKeys));
  EXPECT_EQ(counter_.DroppedByReason(), (std::vector<ReasonCount>{{"queue", "queue_full", Class::kLoss, want}}));
  EXPECT_EQ(counter_.DroppedByLayer().at("queue"), want);
  ASSERT_EQ(counter_.Tick(), static_cast<std::size_t>(kKeys));
  EXPECT_EQ(counter_.Stats().hold_cap_flushes, 1u);
  const auto calls = emitter_->Calls();
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(kKeys));
  std::uint64_t emitted = 0;
  for (const Emitted& e : calls) {
    emitted += e.count;
    if (e.action_type == "tool_4999") {
      EXPECT_EQ(e.count, 3u);
    }
  }
  EXPECT_EQ(emitted, want);
  // Emitted in key order.
  EXPECT_EQ(calls.front().action_type, "tool_0");
  EXPECT_EQ(calls.back().action_type, "tool_999");

  counter_.Record(loss_, "tool_7");
  counter_.Record(loss_, "tool_4321");
  EXPECT_EQ(counter_.Stats().pending_buckets, 2u);
  EXPECT_EQ(counter_.Flush(), 2u);
  EXPECT_EQ(counter_.Stats().total_flushed, want + 2);
}

// Many lanes record many keys at once while ticks and flushes take buckets:
// every ledger ends exact.
TEST_F(CounterTest, ConcurrentRecordNTotalsAreExact) {
  constexpr int kThreads = 12;
  constexpr int kEach = 20000;
  const std::vector<Reason> reasons{loss_, analysis_, analysis_.Named("other_name"),
                                    detail::MakeReason("queue", "spool_full", Class::kTruncation), Reason()};
  const std::vector<std::string> actions{"", "LLM_HTTP_REQUEST", "Bash"};
  std::atomic<bool> done{false};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const std::size_t k = static_cast<std::size_t>(t + i);
          counter_.RecordN(reasons[k % reasons.size()], actions[k % actions.size()], 1 + k % 4);
        }
      });
    }
    threads.emplace_back([&] {
      while (!done.load()) {
        clock_.Advance(seconds(7));
        counter_.Tick();
        counter_.Stats();
        counter_.DroppedByReason();
      }
    });
    threads.emplace_back([&] {
      while (!done.load()) counter_.Flush();
    });
    for (int t = 0; t < kThreads; ++t) threads[t].join();
    done = true;
  }
  counter_.Flush();

  std::map<std::pair<std::string, std::string>, std::uint64_t> want_by_reason;
  std::map<std::string, std::uint64_t> want_by_action;
  std::uint64_t want = 0, want_unclassified = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const std::size_t k = static_cast<std::size_t>(t + i);
      const Reason& r = reasons[k % reasons.size()];
      const std::uint64_t n = 1 + k % 4;
      want += n;
      if (!r.Valid()) want_unclassified += n;
      const std::string name = r.Valid() ? std::string(r.Name()) : "unclassified";
      want_by_reason[{name, std::string(String(r.Valid() ? r.Class() : Class::kLoss))}] += n;
      want_by_action[actions[k % actions.size()]] += n;
    }
  }

  const Stats s = counter_.Stats();
  EXPECT_EQ(s.total_recorded, want);
  EXPECT_EQ(s.total_flushed, want);
  EXPECT_EQ(s.unclassified, want_unclassified);
  EXPECT_EQ(s.pending_buckets, 0u);
  std::map<std::pair<std::string, std::string>, std::uint64_t> by_reason;
  for (const ReasonCount& rc : counter_.DroppedByReason()) {
    by_reason[{rc.reason, std::string(String(rc.cls))}] += rc.count;
  }
  EXPECT_EQ(by_reason, want_by_reason);
  std::map<std::string, std::uint64_t> by_action;
  std::uint64_t emitted = 0;
  for (const Emitted& e : emitter_->Calls()) {
    EXPECT_GT(e.count, 0u);
    by_action[e.action_type] += e.count;
    emitted += e.count;
  }
  EXPECT_EQ(emitted, want);
  EXPECT_EQ(by_action, want_by_action);
  std::uint64_t by_layer = 0;
  for (const auto& [layer, n] : counter_.DroppedByLayer()) by_layer += n;
  EXPECT_EQ(by_layer, want);
}

}  // namespace
}  // namespace tovra::drops
