#include "internal/log/log.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "internal/log/capture_test.h"
#include "internal/testutil/temp_env.h"

namespace {

// Counts how often a value of this type is formatted.
struct Counted {
  static inline int formatted = 0;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const Counted&, Ctx& ctx) const {
    ++Counted::formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace tovra::log {
namespace {

class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetForTesting();
    SetLevel("info");
    capture_ = std::make_shared<CaptureWriter>();
    SetWriter(capture_);
  }
  void TearDown() override {
    SetWriter(nullptr);
    SetLevel("info");
    ResetForTesting();
  }
  std::shared_ptr<CaptureWriter> capture_;
};

TEST_F(LogTest, OneLinePerMessageInOneWrite) {
  Info("hello {} {}", 5, "world");
  EXPECT_EQ(capture_->Writes(), std::vector<std::string>{"tovra:info hello 5 world\n"});
  EXPECT_EQ(RecentLines(10), std::vector<std::string>{"tovra:info hello 5 world"});
}

TEST_F(LogTest, LevelFiltersBeforeFormatting) {
  SetLevel("warn");
  Counted::formatted = 0;
  Info("not shown {}", Counted{});
  Debug("not shown {}", Counted{});
  EXPECT_EQ(Counted::formatted, 0);
  EXPECT_TRUE(capture_->Writes().empty());
  EXPECT_TRUE(RecentLines(10).empty());
  Warn("w {}", Counted{});
  Error("e {}", 1);
  EXPECT_EQ(Counted::formatted, 1);
  EXPECT_EQ(capture_->Writes(), (std::vector<std::string>{"tovra:warn w counted\n", "tovra:error e 1\n"}));
  EXPECT_EQ(RecentLines(10), (std::vector<std::string>{"tovra:warn w counted", "tovra:error e 1"}));
}

TEST_F(LogTest, DebugShowsOnlyAtDebug) {
  Debug("quiet");
  SetLevel("debug");
  Debug("loud");
  EXPECT_EQ(capture_->Writes(), std::vector<std::string>{"tovra:debug loud\n"});
}

TEST(SetLevel, Words) {
  struct Case {
    std::string word;
    Level want;
  };
  const std::vector<Case> cases = {
      {"debug", Level::kDebug}, {"DEBUG", Level::kDebug}, {"DeBuG", Level::kDebug},  {"warn", Level::kWarn},
      {"WARN", Level::kWarn},   {"error", Level::kError}, {"Error", Level::kError},  {"info", Level::kInfo},
      {"warning", Level::kInfo}, {"verbose", Level::kInfo}, {"", Level::kInfo},     {" debug", Level::kInfo},
      {"trace", Level::kInfo},
  };
  for (const Case& c : cases) {
    SetLevel("error");
    SetLevel(c.word);
    EXPECT_EQ(CurrentLevel(), c.want) << "word \"" << c.word << "\"";
  }
  SetLevel("info");
}

TEST_F(LogTest, UntrustedTextCannotForgeALine) {
  std::string hostile = "name\ntovra:error forged\r\x1b[2K";
  Warn("tool {} refused", hostile);
  std::vector<std::string> writes = capture_->Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], "tovra:warn tool name\\ntovra:error forged\\r\\x1b[2K refused\n");
  EXPECT_EQ(RecentLines(10), std::vector<std::string>{"tovra:warn tool name\\ntovra:error forged\\r\\x1b[2K refused"});
}

TEST_F(LogTest, RingWrapsAfterAThousandLines) {
  EXPECT_TRUE(RecentLines(5).empty());
  for (int i = 1; i <= 1001; ++i) Info("line {}", i);
  std::vector<std::string> all = RecentLines(1000);
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front(), "tovra:info line 2");
  EXPECT_EQ(all.back(), "tovra:info line 1001");
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], "tovra:info line " + std::to_string(i + 2));
  EXPECT_EQ(RecentLines(5), (std::vector<std::string>{"tovra:info line 997", "tovra:info line 998",
                                                      "tovra:info line 999", "tovra:info line 1000",
                                                      "tovra:info line 1001"}));
  EXPECT_EQ(RecentLines(100000).size(), 1000u);
  EXPECT_TRUE(RecentLines(0).empty());
  EXPECT_TRUE(RecentLines(-3).empty());
}

TEST_F(LogTest, RecentLinesBeforeWrapGivesWhatIsHeld) {
  Info("a");
  Info("b");
  EXPECT_EQ(RecentLines(10), (std::vector<std::string>{"tovra:info a", "tovra:info b"}));
  EXPECT_EQ(RecentLines(1), std::vector<std::string>{"tovra:info b"});
}

TEST_F(LogTest, WriteFailureNoticeAtFirstAndEveryThousandthLoss) {
  capture_->FailWith("disk full");
  const std::string notice1 = "tovra:error log WRITE FAILED (1 line(s) lost so far): disk full";
  Info("m{}", 1);
  EXPECT_EQ(RecentLines(10), (std::vector<std::string>{notice1, "tovra:info m1"}));
  for (int i = 2; i <= 999; ++i) Info("m{}", i);
  std::vector<std::string> held = RecentLines(1000);
  ASSERT_EQ(held.size(), 1000u);
  EXPECT_EQ(held.front(), notice1);
  EXPECT_EQ(held.back(), "tovra:info m999");
  EXPECT_EQ(std::count_if(held.begin(), held.end(), [](const std::string& l) { return l.find("WRITE FAILED") != std::string::npos; }), 1);
  Info("m{}", 1000);
  EXPECT_EQ(RecentLines(2), (std::vector<std::string>{
                                "tovra:error log WRITE FAILED (1000 line(s) lost so far): disk full", "tovra:info m1000"}));
  EXPECT_EQ(LostLines(), 1000u);
  // The notices went only to the ring, never to the failing destination.
  std::vector<std::string> writes = capture_->Writes();
  ASSERT_EQ(writes.size(), 1000u);
  for (const std::string& w : writes) EXPECT_EQ(w.find("WRITE FAILED"), std::string::npos);
}

TEST_F(LogTest, LongLineIsCutInTheRingButWholeAtTheDestination) {
  std::string big(kRingLineCap * 2, 'x');
  Info("{}", big);
  std::vector<std::string> writes = capture_->Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], "tovra:info " + big + "\n");
  std::vector<std::string> held = RecentLines(1);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_LE(held[0].size(), kRingLineCap);
  EXPECT_NE(held[0].find(" bytes omitted]"), std::string::npos);
}

TEST_F(LogTest, RingStaysWithinItsByteBudget) {
  std::string chunk(10000, 'y');
  for (int i = 0; i < 1000; ++i) Info("{} {}", i, chunk);
  std::vector<std::string> held = RecentLines(1000);
  size_t bytes = 0;
  for (const std::string& l : held) bytes += l.size();
  EXPECT_LE(bytes, kRingBytes);
  EXPECT_GT(held.size(), 300u);
  EXPECT_LT(held.size(), 1000u);
  EXPECT_EQ(held.back(), "tovra:info 999 " + chunk);
}

TEST_F(LogTest, SetupFileLoggingWithEmptyPathKeepsTheDestination) {
  SetWriter(nullptr);
  std::shared_ptr<Writer> before = CurrentWriter();
  EXPECT_EQ(before, StandardError());
  SetupFileLogging("");
  EXPECT_EQ(CurrentWriter(), before);
}

TEST_F(LogTest, SetupFileLoggingWritesTheFileOnFirstLine) {
  testutil::TempEnv env;
  std::string path = env.Path("logs/tovra.log").string();
  std::filesystem::create_directories(env.Path("logs"));
  SetupFileLogging(path);
  EXPECT_FALSE(std::filesystem::exists(path));
  Info("to the file {}", 1);
  EXPECT_EQ(testutil::ReadFile(path), "tovra:info to the file 1\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(LostLines(), 0u);
}

TEST_F(LogTest, BadLogPathShowsAsLostLines) {
  testutil::TempEnv env;
  SetupFileLogging(env.Path("missing/dir/tovra.log").string());
  Info("lost");
  EXPECT_EQ(LostLines(), 1u);
  std::vector<std::string> held = RecentLines(2);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_TRUE(held[0].starts_with("tovra:error log WRITE FAILED (1 line(s) lost so far): log file: open ")) << held[0];
  EXPECT_EQ(held[1], "tovra:info lost");
}

TEST_F(LogTest, ConcurrentMessagesArriveWhole) {
  constexpr int kThreads = 8, kEach = 500;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kEach; ++i) Info("thread {} message {}", t, i);
      });
    }
  }
  std::vector<std::string> writes = capture_->Writes();
  ASSERT_EQ(writes.size(), static_cast<size_t>(kThreads * kEach));
  for (const std::string& w : writes) {
    EXPECT_TRUE(w.starts_with("tovra:info thread ")) << w;
    EXPECT_EQ(std::count(w.begin(), w.end(), '\n'), 1);
  }
  EXPECT_EQ(RecentLines(5000).size(), kRingLines);
}

}  // namespace
}  // namespace tovra::log
