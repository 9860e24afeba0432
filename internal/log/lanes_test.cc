#include "internal/log/lanes.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include <gtest/gtest.h>

#include "internal/log/capture_test.h"
#include "internal/testutil/temp_env.h"

namespace tovra::log {
namespace {

using std::chrono::system_clock;

// 2024-05-01T12:30:00.250Z
const system_clock::time_point kT = system_clock::from_time_t(1714566600) + std::chrono::milliseconds(250);

// Runs f with the local time zone set to the POSIX zone tz.
template <class F>
void InZone(testutil::TempEnv& env, const std::string& tz, F f) {
  env.SetEnv("TZ", tz);
  tzset();
  f();
}

class LaneTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetForTesting();
    capture_ = std::make_shared<CaptureWriter>();
    SetWriter(capture_);
  }
  void TearDown() override {
    SetWriter(nullptr);
    ResetForTesting();
    tzset();
  }
  std::shared_ptr<CaptureWriter> capture_;
};

TEST_F(LaneTest, LaneWriterWritesTagAndBytesInOneCallAndCountsTheBytes) {
  LaneWriter lane{std::string(kSlogTag)};
  Result<size_t> n = lane.Write("0123456789");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 10u);
  std::vector<std::string> writes = capture_->Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], "tovra:slog 0123456789");
  EXPECT_EQ(writes[0].size(), 21u);
}

TEST_F(LaneTest, LaneWriterReportsTheDestinationError) {
  capture_->FailWith("pipe closed");
  Result<size_t> n = LaneWriter(std::string(kStdlogTag)).Write("x");
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Text(), "pipe closed");
  EXPECT_EQ(LostLines(), 0u);
  EXPECT_TRUE(RecentLines(10).empty());
}

TEST_F(LaneTest, SlogRecordText) {
  testutil::TempEnv env;
  struct Case {
    std::string tz;
    Level level;
    std::string msg;
    std::vector<Attr> attrs;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"UTC0", Level::kInfo, "started", {}, "time=2024-05-01T12:30:00.250Z level=INFO msg=started\n"},
      {"XST-2", Level::kWarn, "slow call", {{"method", "/a.B/C"}, {"ms", "1500"}},
       "time=2024-05-01T14:30:00.250+02:00 level=WARN msg=\"slow call\" method=/a.B/C ms=1500\n"},
      {"XST+5:30", Level::kError, "x", {{"err", "a\nb \"q\" \\"}, {"empty", ""}, {"k=v", "1"}},
       "time=2024-05-01T07:00:00.250-05:30 level=ERROR msg=x err=\"a\\nb \\\"q\\\" \\\\\" empty=\"\" \"k=v\"=1\n"},
      {"UTC0", Level::kInfo, "caf\xc3\xa9\xc2\x85", {}, "time=2024-05-01T12:30:00.250Z level=INFO msg=\"caf\xc3\xa9\\u0085\"\n"},
  };
  for (const Case& c : cases) {
    InZone(env, c.tz, [&] { EXPECT_EQ(FormatSlogRecord(kT, c.level, c.msg, c.attrs), c.want) << c.tz; });
  }
}

TEST_F(LaneTest, StdLogLineText) {
  testutil::TempEnv env;
  InZone(env, "UTC0", [&] {
    EXPECT_EQ(FormatStdLogLine(kT, "hello"), "2024/05/01 12:30:00 hello\n");
    EXPECT_EQ(FormatStdLogLine(kT, "ends with newline\n"), "2024/05/01 12:30:00 ends with newline\n");
    EXPECT_EQ(FormatStdLogLine(kT, "two\nlines\n"), "2024/05/01 12:30:00 two\\nlines\n");
  });
  InZone(env, "XST-9", [&] { EXPECT_EQ(FormatStdLogLine(kT, "tokyo"), "2024/05/01 21:30:00 tokyo\n"); });
}

// One test, so the order is fixed: the lanes go to standard error until
// RouteStdLoggers runs (it is one-way for the process).
TEST_F(LaneTest, RouteStdLoggersMovesTheLanesIntoTheDestination) {
  if (!StdLoggersRouted()) {
    testutil::TempEnv env;
    std::string path = env.Path("stderr.txt").string();
    int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    int saved = ::dup(STDERR_FILENO);
    ::dup2(file, STDERR_FILENO);
    Status st = StdLog("before routing");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(file);
    EXPECT_TRUE(st.has_value());
    std::string got = testutil::ReadFile(path);
    EXPECT_TRUE(got.ends_with(" before routing\n")) << got;
    EXPECT_EQ(got.find("tovra:"), std::string::npos);
    EXPECT_TRUE(capture_->Writes().empty());
  }
  RouteStdLoggers();
  ASSERT_TRUE(StdLoggersRouted());

  ASSERT_TRUE(StdLog("from a library").has_value());
  std::vector<Attr> attrs = {{"k", "v"}};
  ASSERT_TRUE(SlogRecord(Level::kInfo, "record", attrs).has_value());
  ASSERT_TRUE(SlogRecord(Level::kDebug, "dropped", attrs).has_value());
  std::vector<std::string> writes = capture_->Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_TRUE(writes[0].starts_with("tovra:stdlog ")) << writes[0];
  EXPECT_TRUE(writes[0].ends_with(" from a library\n")) << writes[0];
  EXPECT_TRUE(writes[1].starts_with("tovra:slog time=")) << writes[1];
  EXPECT_TRUE(writes[1].ends_with(" level=INFO msg=record k=v\n")) << writes[1];
  // Lanes bypass the ring, the level and the lost-line count.
  EXPECT_TRUE(RecentLines(10).empty());
  SetLevel("error");
  capture_->FailWith("gone");
  EXPECT_FALSE(StdLog("fails").has_value());
  EXPECT_FALSE(SlogRecord(Level::kWarn, "fails").has_value());
  EXPECT_EQ(capture_->Writes().size(), 4u);
  EXPECT_EQ(LostLines(), 0u);
  EXPECT_TRUE(RecentLines(10).empty());
  SetLevel("info");
}

}  // namespace
}  // namespace tovra::log
