#include "internal/codexhooks/probe.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/codexhooks/fake_codex_program.h"
#include "internal/json/document.h"
#include "internal/platform/elevation.h"
#include "internal/platform/process.h"
#include "internal/testutil/temp_env.h"

namespace tovra::codexhooks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = env_.Path("profiles/dev");
    fs::create_directories(home_);
    bin_ = home_ / ".local/bin/codex";
    log_ = env_.Path("codex-seen.json");
    // Sessions run as root; the probe refuses that, as the Windows build does.
    platform::SetElevatedForTest(false);
  }
  void TearDown() override { platform::SetElevatedForTest(std::nullopt); }

  Result<std::vector<HookEntry>> List(testing::FakeCodex fake) {
    fake.log = log_.string();
    testing::WriteFakeCodex(bin_, fake);
    return ListCodexHooks(task::Background(), bin_.string(), home_.string());
  }

  testutil::TempEnv env_;
  fs::path home_, bin_, log_;
};

TEST(RequestLines, ThreeCompactMessages) {
  EXPECT_EQ(RequestLines("/home/a \"b\""),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"clientInfo\":{\"name\":"
            "\"tovra-coverage\",\"title\":null,\"version\":\"1\"}}}\n"
            "{\"jsonrpc\":\"2.0\",\"method\":\"initialized\"}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"hooks/list\",\"params\":{\"cwds\":[\"/home/a \\\"b\\\"\"]}}\n");
}

TEST(ParseReplyLine, Cases) {
  struct Case {
    std::string line;
    enum { kSkip, kEntries, kError } want;
    size_t entries = 0;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not json", Case::kSkip},
      {"[1,2]", Case::kSkip},
      {R"({"id":1,"result":{}})", Case::kSkip},
      {R"({"id":"2","result":{}})", Case::kSkip},
      {R"({"method":"notice"})", Case::kSkip},
      {R"({"id":2,"result":{"data":"x"}})", Case::kSkip},
      {R"({"id":2,"result":{"data":[{"hooks":[{"key":7}]}]}})", Case::kSkip},
      {R"({"id":2,"error":{"message":"boom"}})", Case::kError, 0, "codex hooks/list: boom"},
      {R"({"id":2})", Case::kError, 0, "codex hooks/list: reply carried no result"},
      {R"({"id":2,"result":null,"error":null})", Case::kError, 0, "codex hooks/list: reply carried no result"},
      {R"({"id":2,"result":{"data":[]}})", Case::kEntries, 0},
      {R"({"id":2,"result":{"data":[{"hooks":[{"key":"a"}]},{"hooks":[{"key":"b"},{"key":"c"}]}]}})", Case::kEntries,
       3},
  };
  for (const Case& c : cases) {
    auto got = ParseReplyLine(c.line);
    switch (c.want) {
      case Case::kSkip:
        EXPECT_FALSE(got.has_value()) << c.line;
        break;
      case Case::kEntries:
        ASSERT_TRUE(got.has_value()) << c.line;
        ASSERT_TRUE(got->has_value()) << c.line;
        EXPECT_EQ((*got)->size(), c.entries) << c.line;
        break;
      case Case::kError:
        ASSERT_TRUE(got.has_value()) << c.line;
        ASSERT_FALSE(got->has_value()) << c.line;
        EXPECT_EQ(got->error().Text(), c.error);
        break;
    }
  }
}

TEST_F(ProbeTest, ListsTheHooksCodexReports) {
  testing::FakeCodex fake;
  fake.hooks = R"([{"key":"/h/.codex/hooks.json:pre_tool_use:0:0","eventName":"preToolUse","command":"x --claude",
                   "trustStatus":"untrusted","source":"user","isManaged":false,"enabled":true,"timeoutSec":600},
                  {"key":"managed","eventName":"stop","trustStatus":"managed","isManaged":true,"enabled":false}])";
  auto got = List(fake);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  const HookEntry& e = (*got)[0];
  EXPECT_EQ(e.key, "/h/.codex/hooks.json:pre_tool_use:0:0");
  EXPECT_EQ(e.event_name, "preToolUse");
  EXPECT_EQ(e.command, "x --claude");
  EXPECT_EQ(e.trust_status, "untrusted");
  EXPECT_EQ(e.source, "user");
  EXPECT_FALSE(e.is_managed);
  EXPECT_TRUE(e.enabled);
  EXPECT_EQ(e.timeout_sec, 600);
  EXPECT_TRUE((*got)[1].is_managed);
  EXPECT_FALSE((*got)[1].enabled);

  // Run in the home, HOME set to it, with the one argument and the three lines.
  auto seen = json::ParseOwned(testutil::ReadFile(log_));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->Root().Find("cwd")->String(), fs::canonical(home_).string());
  EXPECT_EQ(seen->Root().Find("home")->String(), home_.string());
  EXPECT_EQ(seen->Root().Find("argv")->Raw(), R"(["app-server"])");
  EXPECT_EQ(seen->Root().Find("lines")->size(), 3u);
}

TEST_F(ProbeTest, FailuresAreReported) {
  testing::FakeCodex error;
  error.mode = "error";
  auto got = List(error);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "codex hooks/list: no such method");

  testing::FakeCodex quits;
  quits.mode = "exit";
  got = List(quits);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "codex app-server closed without answering hooks/list (a Codex older than the hooks/list method, or it "
            "failed to start)");

  got = ListCodexHooks(task::Background(), (home_ / "missing").string(), home_.string());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Text().starts_with("start codex app-server: ")) << got.error().Text();

  got = ListCodexHooks(task::Background(), std::string("/bin/co\0dex", 10), home_.string());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "refusing to run codex: its path contains a NUL byte");
}

TEST_F(ProbeTest, RefusesWhenElevated) {
  platform::SetElevatedForTest(true);
  testing::FakeCodex fake;
  auto got = List(fake);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "refusing to run codex from an elevated or LocalSystem process: on Windows the probe cannot run it as the "
            "home's owner, and it will not run the user's binary as SYSTEM");
  EXPECT_FALSE(fs::exists(log_)) << "the program must not have run";
}

TEST_F(ProbeTest, CallerCancellationEndsTheWait) {
  testing::FakeCodex fake;
  fake.mode = "silent";
  fake.log = log_.string();
  testing::WriteFakeCodex(bin_, fake);
  auto start = std::chrono::steady_clock::now();
  auto got = ListCodexHooks(task::WithTimeout(task::Background(), 300ms), bin_.string(), home_.string());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "codex app-server did not answer hooks/list in time: context deadline exceeded");
}

TEST_F(ProbeTest, SilentCodexIsCutAtFifteenSecondsWithEverythingItStarted) {
  testing::FakeCodex fake;
  fake.mode = "silent";
  auto start = std::chrono::steady_clock::now();
  auto got = List(fake);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "codex app-server did not answer hooks/list in time: context deadline exceeded");
  EXPECT_GE(took, 15s);
  EXPECT_LT(took, 20s);
  auto seen = json::ParseOwned(testutil::ReadFile(log_));
  ASSERT_TRUE(seen.has_value());
  auto child = seen->Root().Find("child");
  ASSERT_TRUE(child.has_value());
  // The sleeping child shared the killed process group.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (platform::ProbeProcess(*child->Int64()) == platform::ProcessLiveness::kRunning &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(platform::ProbeProcess(*child->Int64()), platform::ProcessLiveness::kRunning);
}

TEST_F(ProbeTest, ListHooksForHomeReturnsTheResolverError) {
  auto got = ListHooksForHome(task::Background(), home_.string(),
                              [](std::string_view) -> Result<std::string> { return Fail("codex: not found"); });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "codex: not found");
}

}  // namespace
}  // namespace tovra::codexhooks
