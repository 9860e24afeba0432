#include "internal/onboard/harness_hooks.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/log/capture_test.h"
#include "internal/log/log.h"
#include "internal/testutil/temp_env.h"

namespace tovra::onboard {
namespace {

namespace fs = std::filesystem;
using testutil::WriteFile;

class HarnessHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::canonical(env_.root()) / "home";
    fs::create_directories(home_);
    log::ResetForTesting();
    log::SetLevel("debug");
    capture_ = std::make_shared<log::CaptureWriter>();
    log::SetWriter(capture_);
  }
  void TearDown() override {
    log::SetWriter(nullptr);
    log::SetLevel("info");
    log::ResetForTesting();
  }
  std::string At(const std::string& rel) { return (home_ / rel).string(); }
  int LinesWith(const std::string& text) {
    int n = 0;
    for (const auto& w : capture_->Writes()) n += w.find(text) != std::string::npos;
    return n;
  }
  testutil::TempEnv env_;
  fs::path home_;
  std::shared_ptr<log::CaptureWriter> capture_;
};

TEST_F(HarnessHooksTest, SourceReadLimitsAndTypes) {
  // Exactly 1 MiB is read; one byte more is refused before reading.
  std::string big = R"({"x":")" + std::string(kHookSourceCap - 9, 'a') + R"("}   )";
  big.resize(kHookSourceCap, ' ');
  WriteFile(home_ / "exact.json", big);
  EXPECT_TRUE(ReadHookSource(At("exact.json")).has_value());
  WriteFile(home_ / "over.json", big + " ");
  EXPECT_EQ(ReadHookSource(At("over.json")).error().Text(),
            fmt::format("hook source {} is {} bytes, over the {} cap", At("over.json"), kHookSourceCap + 1,
                        kHookSourceCap));

  struct Case {
    std::string path;
    std::string want;
  };
  fs::create_directories(home_ / "dir");
  ASSERT_EQ(::mkfifo(At("fifo").c_str(), 0600), 0);
  fs::create_symlink("/etc/hostname", home_ / "link.json");
  std::vector<Case> cases = {
      {"relative/settings.json", "hook source path must be absolute and clean: \"relative/settings.json\""},
      {At("a/../exact.json"), "hook source path must be absolute and clean: \"" + At("a/../exact.json") + "\""},
      {At("dir"), "hook source is not a regular file: " + At("dir") + " (d---------)"},
      // A FIFO is refused at once instead of stalling the reader for good.
      {At("fifo"), "hook source is not a regular file: " + At("fifo") + " (p---------)"},
      // A planted link is never followed.
      {At("link.json"), "hook source is not a regular file: " + At("link.json") + " (L---------)"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto r = ReadHookSource(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.path;
  }
  EXPECT_TRUE(Is(ReadHookSource(At("dir")).error(), kErrHookSourceNotRegular));
}

TEST_F(HarnessHooksTest, CommandsOfOneFile) {
  struct Case {
    std::string name;
    std::string json;
    std::vector<std::string> want;
  };
  std::string many = R"({"hooks":{"PreToolUse":[{"hooks":[)";
  for (int i = 0; i < 300; ++i) many += fmt::format(R"({}{{"type":"command","command":"c{}"}})", i ? "," : "", i);
  many += "]}]}}";
  std::vector<Case> cases = {
      {"claude settings",
       R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"/h/x.sh"},)"
       R"({"type":"prompt","prompt":"p"}]}]},"statusLine":{"type":"command","command":"/h/status.sh"}})",
       {"/h/x.sh", "/h/status.sh"}},
      {"cursor", R"({"hooks":{"preToolUse":[{"command":"x"}]}})", {"x"}},
      {"byte-order mark", "\xEF\xBB\xBF{\"hooks\":{\"Stop\":[{\"command\":\"y\"}]}}", {"y"}},
      {"empty commands skipped", R"({"hooks":{"Stop":[{"command":""},{"hooks":[{"type":"command"}]}]}})", {}},
  };
  for (const auto& c : cases) {
    WriteFile(home_ / "s.json", c.json);
    auto got = ReadHookCommands(At("s.json"));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  WriteFile(home_ / "s.json", many);
  EXPECT_EQ(ReadHookCommands(At("s.json"))->size(), 256u);
  WriteFile(home_ / "s.json", "{not json");
  EXPECT_FALSE(ReadHookCommands(At("s.json")).has_value());
}

TEST_F(HarnessHooksTest, SourcesCapPluginFiles) {
  EXPECT_TRUE(HarnessHookSources("").empty());
  for (int i = 0; i < 70; ++i) {
    WriteFile(home_ / fmt::format(".claude/plugins/cache/m/p{:02}/v1/hooks/hooks.json", i), "{}");
  }
  WriteFile(home_ / ".claude/plugins/cache/m/q/hooks/hooks.json", "{}");
  auto sources = HarnessHookSources(home_.string());
  ASSERT_EQ(sources.size(), 2u + 64u + 1u);
  EXPECT_EQ(sources[0], At(".claude/settings.json"));
  EXPECT_EQ(sources[1], At(".cursor/hooks.json"));
  EXPECT_EQ(sources[2], At(".claude/plugins/cache/m/p00/v1/hooks/hooks.json"));
  EXPECT_EQ(sources[65], At(".claude/plugins/cache/m/p63/v1/hooks/hooks.json"));
  EXPECT_EQ(sources[66], At(".claude/plugins/cache/m/q/hooks/hooks.json"));
}

TEST_F(HarnessHooksTest, RefreshOfAHome) {
  WriteFile(home_ / ".claude/settings.json",
            R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"~/a.sh"}]}]}})");
  WriteFile(home_ / ".claude/plugins/cache/m/p/v/hooks/hooks.json",
            R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"/p/b.sh"}]}]}})");
  const std::string home = home_.string();
  auto hooks = StartHarnessHookRefresh([home] { return Result<std::string>(home); },
                                       {std::chrono::milliseconds(5000), std::chrono::milliseconds(50)});
  EXPECT_EQ(hooks->Current()->Len(), 2u);
  EXPECT_TRUE(hooks->Current()->Matches(home + "/a.sh"));
  EXPECT_EQ(*hooks->LoadedFrom(),
            (std::vector<std::string>{At(".claude/settings.json"), At(".claude/plugins/cache/m/p/v/hooks/hooks.json")}));
  // A malformed file gives one debug line per reload and contributes nothing;
  // the missing Cursor file gives none.
  WriteFile(home_ / ".claude/settings.json", "{broken");
  const uint64_t before = hooks->Reloads();
  for (int i = 0; i < 100 && hooks->Reloads() < before + 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  hooks->Stop();
  EXPECT_GE(hooks->Reloads(), before + 2);
  EXPECT_EQ(hooks->Current()->Len(), 1u);
  EXPECT_GE(LinesWith("harness hooks: " + At(".claude/settings.json") + " unreadable: "), 2);
  EXPECT_EQ(LinesWith(".cursor"), 0);
  EXPECT_GE(LinesWith("harness hooks: 1 declared command(s) from 1 config(s)"), 1);
}

TEST_F(HarnessHooksTest, NoHomeMeansAnEmptySetNeverReloaded) {
  auto hooks = StartHarnessHookRefresh([] { return Result<std::string>(Fail("$HOME is not defined")); },
                                       {std::chrono::milliseconds(5000), std::chrono::milliseconds(10)});
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(hooks->Reloads(), 0u);
  EXPECT_EQ(hooks->Current()->Len(), 0u);
  EXPECT_EQ(LinesWith("harness hooks: no console-user home resolved ($HOME is not defined); Tier 0 will recognise "
                      "NO harness hooks, so the class of finding stays as it is"),
            1);
}

}  // namespace
}  // namespace tovra::onboard
