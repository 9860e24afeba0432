#include "internal/hooklog/hooklog.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::hooklog {
namespace {

class HookLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSinkForTesting([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
    ResetThrottlesForTesting(&clk_);
  }
  void TearDown() override {
    SetSinkForTesting(nullptr);
    ResetThrottlesForTesting(nullptr);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  clock::Fake clk_{std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50))};
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(HookLogTest, ThrottlesPerFormatAndCountsSuppressed) {
  for (int i = 0; i < 50; ++i) Throttled("hook: accept: {}", i);
  Throttled("hook: other {}", 1);
  ASSERT_EQ(Lines(), (std::vector<std::string>{"hook: accept: 0", "hook: other 1"}));
  clk_.Advance(std::chrono::seconds(9));
  Throttled("hook: accept: {}", 99);
  EXPECT_EQ(Lines().size(), 2u);
  clk_.Advance(std::chrono::seconds(1));
  Throttled("hook: accept: {}", 100);
  ASSERT_EQ(Lines().size(), 3u);
  EXPECT_EQ(Lines()[2], "hook: accept: 100 (+50 suppressed in the last 10s)");
}

TEST(LogSafe, Table) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"plain text", "plain text"},
      {"a\tb", "a\\tb"},
      {"line\nfeed\r", "line\\nfeed\\r"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"nel\xc2\x85", "nel\\x85"},
      // Invalid UTF-8 without a control character comes back unchanged...
      {"bad\xff", "bad\xff"},
      // ...and with one, each invalid byte becomes U+FFFD.
      {"bad\xff\n", "bad\xef\xbf\xbd\\n"},
      {"caf\xc3\xa9\t", "caf\xc3\xa9\\t"},
  };
  for (const Case& c : cases) EXPECT_EQ(LogSafe(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tovra::hooklog
