#include "internal/runtimehealth/snapshot.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "internal/json/document.h"
#include "internal/log/capture_test.h"
#include "internal/log/log.h"
#include "internal/runtimehealth/watch.h"

namespace tovra::runtimehealth {
namespace {

using namespace std::chrono_literals;

MemoryFigures AllFigures() {
  MemoryFigures f;
  f.heap_objects_bytes = 1000;
  f.heap_unused_bytes = 24;
  f.sys_bytes = 4096;
  f.num_gc = 5;
  f.num_threads = 9;
  f.gc_limiter_last_enabled_cycle = 2;
  return f;
}

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTesting();
    log::ResetForTesting();
    capture_ = std::make_shared<log::CaptureWriter>();
    log::SetWriter(capture_);
  }
  void TearDown() override {
    log::SetWriter(nullptr);
    ResetForTesting();
  }

  static json::Document Parse(const std::string& text) {
    auto doc = json::ParseOwned(text);
    EXPECT_TRUE(doc.has_value()) << text;
    return std::move(*doc);
  }
  static std::vector<std::string> Keys(const json::Document& doc) {
    std::vector<std::string> keys;
    for (const json::Member& m : doc.Root().Members()) keys.emplace_back(m.key);
    return keys;
  }

  std::shared_ptr<log::CaptureWriter> capture_;
};

TEST_F(SnapshotTest, AllFiguresProvided) {
  const std::string text = SnapshotFrom(AllFigures());
  EXPECT_EQ(text,
            R"({"gc_limiter_last_enabled_cycle":2,"heap_inuse_bytes":1024,"heap_last_over_at":null,)"
            R"("heap_objects_bytes":1000,"heap_over_threshold_now":false,"heap_over_warn_samples":0,)"
            R"("heap_warn_bytes":0,"memory_limit_bytes":null,"num_gc":5,"num_threads":9,"sys_bytes":4096})");
  EXPECT_TRUE(capture_->Writes().empty());
}

TEST_F(SnapshotTest, MissingFiguresReadAsZeroAndWarnOncePerProcess) {
  MemoryFigures f = AllFigures();
  f.num_gc.reset();
  f.gc_limiter_last_enabled_cycle.reset();
  f.heap_unused_bytes.reset();
  json::Document doc = Parse(SnapshotFrom(f));
  auto root = doc.Root();
  EXPECT_EQ(root.Find("num_gc")->NumberText(), "0");
  EXPECT_EQ(root.Find("gc_limiter_last_enabled_cycle")->NumberText(), "0");
  EXPECT_EQ(root.Find("heap_inuse_bytes")->NumberText(), "1000");
  EXPECT_EQ(root.Find("metrics_unavailable")->Raw(),
            R"(["heap_unused_bytes","num_gc","gc_limiter_last_enabled_cycle"])");
  auto lines = log::RecentLines(10);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "tovra:warn runtimehealth: 3 of 6 runtime memory figures unavailable (heap_unused_bytes, num_gc, "
            "gc_limiter_last_enabled_cycle); they read as 0");

  f.sys_bytes.reset();
  (void)SnapshotFrom(f);
  EXPECT_EQ(log::RecentLines(10).size(), 1u);
}

TEST_F(SnapshotTest, LastOverTimeIsNullUntilASampleIsOver) {
  clock::Fake fake(std::chrono::sys_days(std::chrono::year(2024) / 5 / 6) + 7h + 8min + 9s + 750ms);
  Watch watch(100, 10min, [] { return uint64_t{50}; }, nullptr, fake);
  watch.Tick(fake.Now());
  EXPECT_TRUE(Parse(SnapshotFrom(AllFigures())).Root().Find("heap_last_over_at")->IsNull());

  Watch over(100, 10min, [] { return uint64_t{150}; }, nullptr, fake);
  over.Tick(fake.Now());
  json::Document doc = Parse(SnapshotFrom(AllFigures()));
  EXPECT_EQ(doc.Root().Find("heap_last_over_at")->String(), "2024-05-06T07:08:09Z");
  EXPECT_TRUE(doc.Root().Find("heap_over_threshold_now")->Bool());
  EXPECT_EQ(doc.Root().Find("heap_over_warn_samples")->NumberText(), "1");
  EXPECT_EQ(doc.Root().Find("heap_warn_bytes")->NumberText(), "100");
}

TEST_F(SnapshotTest, MemoryLimitKeys) {
  struct Case {
    std::string name;
    int64_t soft;      // 0: none
    int64_t reported;  // 0: none
    std::string limit;
    std::optional<std::string> own;  // nothing: key absent
  };
  const std::vector<Case> cases = {
      {"no limit at all", 0, 0, "null", std::nullopt},
      {"own soft limit only", 512 << 20, 0, "536870912", std::nullopt},
      {"reported limit without own", 0, 1 << 30, "1073741824", "null"},
      {"reported and own", (1 << 30) / 10 * 9, 1 << 30, "1073741824", "966367638"},
      {"reported limit cleared", 2048, -5, "2048", std::nullopt},
  };
  for (const Case& c : cases) {
    SetSoftMemoryLimit(c.soft);
    SetReportedMemoryLimit(c.reported);
    json::Document doc = Parse(SnapshotFrom(AllFigures()));
    EXPECT_EQ(doc.Root().Find("memory_limit_bytes")->Raw(), c.limit) << c.name;
    auto own = doc.Root().FindExact(kKeyOwnMemoryLimit);
    ASSERT_EQ(own.has_value(), c.own.has_value()) << c.name;
    if (own) {
      EXPECT_EQ(own->Raw(), *c.own) << c.name;
    }
    auto keys = Keys(doc);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << c.name;
  }
}

TEST_F(SnapshotTest, SoftMemoryLimitSetting) {
  EXPECT_EQ(SoftMemoryLimit(), std::nullopt);
  SetSoftMemoryLimit(4096);
  EXPECT_EQ(SoftMemoryLimit(), 4096);
  SetSoftMemoryLimit(INT64_MAX);
  EXPECT_EQ(SoftMemoryLimit(), std::nullopt);
  SetSoftMemoryLimit(4096);
  SetSoftMemoryLimit(0);
  EXPECT_EQ(SoftMemoryLimit(), std::nullopt);
}

TEST_F(SnapshotTest, LiveSnapshotNamesTheFiguresThisBuildLacks) {
  json::Document doc = Parse(Snapshot());
  auto root = doc.Root();
  if (ReadMemoryFigures().heap_objects_bytes) {
    EXPECT_EQ(root.Find("metrics_unavailable")->Raw(), R"(["num_gc","gc_limiter_last_enabled_cycle"])");
  } else {
    EXPECT_EQ(root.Find("metrics_unavailable")->Raw(),
              R"(["heap_objects_bytes","heap_unused_bytes","num_gc","gc_limiter_last_enabled_cycle"])");
  }
  EXPECT_GE(*root.Find(kKeyNumThreads)->Uint64(), 1u);
  EXPECT_GT(*root.Find("sys_bytes")->Uint64(), 0u);
  EXPECT_GE(*root.Find("heap_inuse_bytes")->Uint64(), *root.Find("heap_objects_bytes")->Uint64());
  auto keys = Keys(doc);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

}  // namespace
}  // namespace tovra::runtimehealth
