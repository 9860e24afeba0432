#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/divergence/own_hook.h"
#include "internal/onboard/hook_word.h"
#include "internal/paths/paths.h"
#include "internal/shipwriters/writers.h"
#include "internal/testutil/temp_env.h"

namespace tovra::shipwriters {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;

class CopilotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::ResetCacheForTest();
    env_.SetEnv("PATH", env_.Path("nobin").string());
    env_.SetEnv("COPILOT_HOME", "  " + env_.Path("copilot").string() + " ");
    home_ = env_.Path("home").string();
    program_ = paths::TovraHookBinary();
    hooks_ = env_.Path("copilot/hooks");
  }
  void TearDown() override { paths::ResetCacheForTest(); }
  void PlaceProgram() {
    WriteFile(program_, "#!/bin/sh\n");
    ::chmod(program_.c_str(), 0755);
  }
  testutil::TempEnv env_;
  std::string home_, program_;
  fs::path hooks_;
};

TEST_F(CopilotTest, FreshFileBesideTheUsersOwn) {
  // The captured layout: a user's file with the agent's camelCase events.
  const std::string users =
      R"({"version": 1, "hooks": {"preToolUse": [{"type": "command", "bash": "/opt/rec", "timeoutSec": 2}]}})";
  WriteFile(hooks_ / "tovra-test.json", users);
  PlaceProgram();
  EXPECT_EQ(CopilotHooksPath(home_), (hooks_ / "tovra-hook.json").string()) << "COPILOT_HOME is trimmed";
  OnboardResult r = OnboardCopilotCLI(home_, "windows", false);
  ASSERT_TRUE(r.detected && r.changed && !r.failed) << r.note;
  EXPECT_EQ(r.note,
            "tovra-hook ship-path entry on PreToolUse, PostToolUse, UserPromptSubmit, Stop (timeoutSec 15, bash + "
            "powershell, shape copilot-json) — blocks and shows Tovra's reason to the developer");
  std::string entry = fmt::format(
      "      {{\n        \"bash\": \"{1} --platform copilot-cli --shape copilot-json --enforce\",\n"
      "        \"powershell\": \"\\u0026 '{0}' --platform copilot-cli --shape copilot-json --enforce; exit "
      "$LASTEXITCODE\",\n        \"timeoutSec\": 15,\n        \"type\": \"command\"\n      }}\n",
      program_, divergence::HookCommandToken(program_));
  std::string want = "{\n  \"hooks\": {\n";
  const char* events[] = {"PostToolUse", "PreToolUse", "Stop", "UserPromptSubmit"};
  for (int i = 0; i < 4; ++i) {
    want += fmt::format("    \"{}\": [\n{}    ]{}\n", events[i], entry, i < 3 ? "," : "");
  }
  want += "  },\n  \"version\": 1\n}\n";
  EXPECT_EQ(ReadFile(hooks_ / "tovra-hook.json"), want);
  EXPECT_EQ(ReadFile(hooks_ / "tovra-test.json"), users);
  EXPECT_TRUE(r.lanes.hook && r.lanes.hook_verdict && r.lanes.hook_enforceable);
  EXPECT_EQ(r.lanes.hook_rating, "enforceable");
  EXPECT_TRUE(r.lanes.hook_events_missing.empty());
  EXPECT_FALSE(OnboardCopilotCLI(home_, "windows", false).changed);
}

TEST_F(CopilotTest, MissingHookProgramWritesNothing) {
  fs::create_directories(hooks_);
  for (bool dry : {true, false}) {
    OnboardResult r = OnboardCopilotCLI(home_, "windows", dry);
    EXPECT_TRUE(r.failed);
    EXPECT_FALSE(r.changed);
    EXPECT_NE(r.note.find(program_), std::string::npos) << r.note;
    EXPECT_FALSE(fs::exists(hooks_ / "tovra-hook.json"));
  }
  WriteFile(program_, "not executable");
  EXPECT_TRUE(OnboardCopilotCLI(home_, "windows", false).failed);
}

TEST_F(CopilotTest, StaleOwnEntryRewrittenOnlyByRepair) {
  PlaceProgram();
  const std::string stale = fmt::format(
      R"({{"version": 2, "hooks": {{"PreToolUse": [{{"type": "command", "bash": "/opt/foreign"}}, {{"type": "command", "bash": "/old/tovra-hook --enforce"}}], "PostToolUse": [{{"bash": "tovra-hook"}}], "UserPromptSubmit": [{{"bash": "tovra-hook"}}], "Stop": [{{"bash": "tovra-hook; exit 0"}}]}}}})");
  WriteFile(hooks_ / "tovra-hook.json", stale);
  OnboardResult plain = OnboardCopilotCLI(home_, "windows", false);
  EXPECT_FALSE(plain.changed);
  EXPECT_EQ(ReadFile(hooks_ / "tovra-hook.json"), stale);
  std::ostringstream line;
  RepairCopilotCLIHooks(home_, "windows", false, line);
  EXPECT_EQ(line.str(), "  ! repair-hooks: copilot-cli ship-path entry rewritten\n      " +
                            (hooks_ / "tovra-hook.json").string() + "\n");
  auto doc = onboard::ParseSettingsObject(ReadFile(hooks_ / "tovra-hook.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->at("version"), JNode(JNumber{"2"}));
  const JArray& pre = *doc->at("hooks").Object()->at("PreToolUse").Array();
  ASSERT_EQ(pre.size(), 2u);
  EXPECT_EQ(onboard::TextOf(*pre[0].Object(), "bash"), "/opt/foreign");
  EXPECT_TRUE(SameJSON(pre[1], CopilotEntry(program_)));
  std::ostringstream again;
  RepairCopilotCLIHooks(home_, "windows", false, again);
  EXPECT_EQ(again.str(), "  ✓ repair-hooks: copilot-cli entry already carries a verdict (no change)\n");
}

TEST_F(CopilotTest, VerdictIsJudgedOnTheShellCommand) {
  struct Case {
    std::string name, entry;
    bool carries;
  };
  const std::vector<Case> cases = {
      {"bash", R"({"type": "command", "bash": "tovra-hook --enforce", "timeoutSec": 1})", true},
      {"bash swallowed", R"({"type": "command", "bash": "tovra-hook --enforce; exit 0"})", false},
      {"command fallback", R"({"type": "command", "bash": "", "command": "tovra-hook --enforce"})", true},
      {"powershell only", R"({"type": "command", "powershell": "& 'tovra-hook' --enforce"})", false},
      {"no enforce", R"({"type": "command", "bash": "tovra-hook", "powershell": "tovra-hook --enforce"})", false},
      {"not a command", R"({"type": "prompt", "bash": "tovra-hook --enforce"})", false},
  };
  for (const auto& c : cases) {
    auto e = onboard::ParseSettingsValue(c.entry);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(CopilotEntryCarriesVerdict(*e), c.carries) << c.name;
  }
}

TEST_F(CopilotTest, UnparseableFileLeftAlone) {
  PlaceProgram();
  for (std::string bytes : {"null", "{\"hooks\": {} // mine\n}"}) {
    WriteFile(hooks_ / "tovra-hook.json", bytes);
    OnboardResult r = OnboardCopilotCLI(home_, "windows", false);
    EXPECT_TRUE(r.failed);
    EXPECT_NE(r.note.find("does not parse as JSON, left untouched: "), std::string::npos);
    EXPECT_EQ(ReadFile(hooks_ / "tovra-hook.json"), bytes);
  }
}

}  // namespace
}  // namespace tovra::shipwriters
