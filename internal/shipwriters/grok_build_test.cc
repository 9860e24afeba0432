#include "internal/shipwriters/grok_build.h"

#include <filesystem>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/divergence/own_hook.h"
#include "internal/onboard/repair.h"
#include "internal/onboard/hook_word.h"
#include "internal/paths/paths.h"
#include "internal/testutil/temp_env.h"

namespace tovra::shipwriters {
namespace {

namespace fs = std::filesystem;
using onboard::OnboardResult;
using testutil::ReadFile;
using testutil::WriteFile;

class GrokBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::ResetCacheForTest();
    env_.SetEnv("GROK_HOME", env_.Path("grok").string());
    home_ = env_.Path("home").string();
    program_ = paths::TovraHookBinary();
    file_ = env_.Path("grok/hooks/tovra.json");
  }
  void TearDown() override { paths::ResetCacheForTest(); }
  testutil::TempEnv env_;
  std::string home_, program_;
  fs::path file_;
};

TEST_F(GrokBuildTest, WindowsDetectsAndWritesNothing) {
  EXPECT_FALSE(WriteGrokBuildHooks(home_, "windows", false).detected);
  WriteFile(env_.Path("grok/bin/grok"), "");
  OnboardResult r = WriteGrokBuildHooks(home_, "windows", false);
  EXPECT_TRUE(r.detected);
  EXPECT_EQ(r.unlit, "not measured on this platform: the Grok Build hook contract was measured on macOS only (1.0.50)");
  EXPECT_EQ(r.note, r.unlit);
  EXPECT_FALSE(fs::exists(env_.Path("grok/hooks")));
  RegisterGrokBuild("windows");
  EXPECT_FALSE(onboard::HookRepairers().contains("grok-build"));
  EXPECT_FALSE(onboard::ExpectedLanes().at("grok-build").hook);
}

TEST_F(GrokBuildTest, MacOSWritesItsOwnFileWhole) {
  WriteFile(env_.Path("grok/bin/grok"), "");
  OnboardResult r = WriteGrokBuildHooks(home_, "darwin", false);
  ASSERT_TRUE(r.changed && !r.failed) << r.note;
  const std::string group = fmt::format(
      "      {{\n        \"hooks\": [\n          {{\n            \"command\": \"{} --claude --platform grok-build "
      "--enforce\",\n            \"timeout\": 5,\n            \"type\": \"command\"\n          }}\n        ]\n      }}\n",
      divergence::HookCommandToken(program_));
  EXPECT_EQ(ReadFile(file_), "{\n  \"hooks\": {\n    \"PostToolUse\": [\n" + group + "    ],\n    \"PreToolUse\": [\n" +
                                 group + "    ]\n  }\n}\n");
  EXPECT_TRUE(r.lanes.hook && r.lanes.hook_verdict);
  EXPECT_TRUE(r.lanes.hook_rating.empty());
  EXPECT_FALSE(WriteGrokBuildHooks(home_, "darwin", false).changed);

  WriteFile(file_, R"({"hooks": {"PreToolUse": [{"hooks": [{"command": "/old/tovra-hook --claude"}]}]}})");
  std::ostringstream line;
  RepairGrokBuildHooks(home_, "darwin", false, line);
  EXPECT_EQ(line.str(), "  ! repair-hooks: grok-build hook file rewritten\n      " + file_.string() + "\n");
  EXPECT_EQ(ReadFile(file_), GrokBuildRender(program_));

  const std::string foreign = R"({"hooks": {"PreToolUse": [{"hooks": [{"command": "/opt/x"}]}]}})";
  WriteFile(file_, foreign);
  OnboardResult f = WriteGrokBuildHooks(home_, "darwin", false);
  EXPECT_TRUE(f.failed);
  EXPECT_EQ(f.note, file_.string() + " holds hooks that are not Tovra's; left untouched (Tovra writes only its own "
                                     "file there)");
  EXPECT_EQ(ReadFile(file_), foreign);
}

TEST_F(GrokBuildTest, VerdictCases) {
  struct Case {
    std::string name, group;
    bool verdict;
  };
  auto g = [&](std::string_view extra, std::string_view command_tail = " --claude --enforce",
               std::string_view entry_extra = "") {
    return fmt::format(R"({{"hooks": {{"PreToolUse": [{{{}"hooks": [{{"type": "command", "command": "{}{}"{}}}]}}]}}}})",
                       extra, program_, command_tail, entry_extra);
  };
  const std::vector<Case> cases = {
      {"plain", g(""), true},
      {"Bash", g(R"("matcher": "Bash", )"), true},
      {"Edit", g(R"("matcher": "Edit", )"), false},
      {"no claude", g("", " --enforce"), false},
      {"timeout 1", g("", " --claude --enforce", R"(, "timeout": 1)"), false},
      {"exit 0", g("", " --claude --enforce; exit 0"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(GrokBuildCoverage(c.group).hook_verdict, c.verdict) << c.name;
}

}  // namespace
}  // namespace tovra::shipwriters
