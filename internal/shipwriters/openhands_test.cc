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

class OpenhandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::ResetCacheForTest();
    env_.SetEnv("PATH", env_.Path("nobin").string());
    env_.SetEnv("OH_PERSISTENCE_DIR", " " + env_.Path("oh").string() + " ");
    home_ = env_.Path("home").string();
    program_ = paths::TovraHookBinary();
    file_ = env_.Path("oh/hooks.json");
    fs::create_directories(env_.Path("oh"));
    cwd_ = fs::current_path();
    fs::create_directories(env_.Path("work"));
    fs::current_path(env_.Path("work"));
  }
  void TearDown() override {
    fs::current_path(cwd_);
    paths::ResetCacheForTest();
  }
  std::string Rendered() const {
    std::string group = fmt::format(
        "      {{\n        \"hooks\": [\n          {{\n            \"command\": \"{} --platform openhands --shape "
        "exit2 --enforce\",\n            \"timeout\": 15,\n            \"type\": \"command\"\n          }}\n        ],\n"
        "        \"matcher\": \"*\"\n      }}\n",
        divergence::HookCommandToken(program_));
    return "{\n  \"hooks\": {\n    \"PostToolUse\": [\n" + group + "    ],\n    \"PreToolUse\": [\n" + group +
           "    ]\n  }\n}\n";
  }
  testutil::TempEnv env_;
  std::string home_, program_;
  fs::path file_, cwd_;
};

TEST_F(OpenhandsTest, FreshFileAndSecondRun) {
  OnboardResult dry = OnboardOpenhands(home_, "windows", true);
  EXPECT_TRUE(dry.changed);
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(dry.lanes.hook_events_missing.size(), 2u);
  OnboardResult r = OnboardOpenhands(home_, "windows", false);
  ASSERT_TRUE(r.changed && !r.failed) << r.note;
  EXPECT_EQ(r.path, file_.string()) << "OH_PERSISTENCE_DIR is trimmed";
  EXPECT_EQ(ReadFile(file_), Rendered());
  EXPECT_TRUE(r.lanes.hook && r.lanes.hook_verdict);
  EXPECT_FALSE(OnboardOpenhands(home_, "windows", false).changed);
  std::ostringstream line;
  RepairOpenhandsHooks(home_, "windows", false, line);
  EXPECT_EQ(line.str(), "  ✓ repair-hooks: openhands entry already carries a verdict (no change)\n");
}

TEST_F(OpenhandsTest, ForeignContentIsNotTovrasToEdit) {
  struct Case {
    std::string name, text, reason;
    bool upgrade;
  };
  const std::string own = fmt::format(
      R"("PreToolUse": [{{"matcher": "*", "hooks": [{{"command": "{0}"}}]}}], "PostToolUse": [{{"matcher": "*", "hooks": [{{"command": "{0}"}}]}}])",
      program_);
  const std::vector<Case> cases = {
      {"theme", R"({"hooks": {}, "theme": "dark"})", "carries keys outside the Tovra hooks wrapper: theme", false},
      {"foreign command", R"({"hooks": {"Stop": [{"hooks": [{"command": "/opt/x"}]}]}})",
       "hooks.Stop[0] runs a command that is not tovra-hook", false},
      {"group key", R"({"hooks": {"Stop": [{"hooks": [{"command": "tovra-hook"}], "async": true}]}})",
       "hooks.Stop[0] carries a key the writer does not own: async", false},
      {"complete own groups beside a foreign key, repaired", "{\"x\": 1, \"hooks\": {" + own + "}}",
       "carries keys outside the Tovra hooks wrapper: x", true},
  };
  for (const auto& c : cases) {
    WriteFile(file_, c.text);
    OnboardResult r = c.upgrade ? OnboardResult{} : OnboardOpenhands(home_, "windows", false);
    if (c.upgrade) {
      std::ostringstream line;
      RepairOpenhandsHooks(home_, "windows", false, line);
      EXPECT_NE(line.str().find("  ✗ repair-hooks: openhands " + file_.string() + " is not Tovra's to edit"),
                std::string::npos)
          << line.str();
      EXPECT_NE(line.str().find(c.reason), std::string::npos) << line.str();
    } else {
      EXPECT_TRUE(r.failed) << c.name;
      EXPECT_EQ(r.note, fmt::format("{} is not Tovra's to edit and was left untouched (openhands hooks.json is not "
                                    "Tovra's to edit (config.merge=false): {}); wire the entry by hand",
                                    file_.string(), c.reason))
          << c.name;
    }
    EXPECT_EQ(ReadFile(file_), c.text) << c.name;
  }
  // Without repair, complete own groups count as onboarded whatever else is there.
  WriteFile(file_, "{\"x\": 1, \"hooks\": {" + own + "}}");
  OnboardResult plain = OnboardOpenhands(home_, "windows", false);
  EXPECT_FALSE(plain.failed || plain.changed);
}

TEST_F(OpenhandsTest, RepairRewritesStaleDocumentWhole) {
  WriteFile(file_, R"({"hooks": {"PreToolUse": [{"matcher": "*", "hooks": [{"command": "/old/tovra-hook"}]}], "PostToolUse": [{"matcher": "*", "hooks": [{"command": "/old/tovra-hook"}]}]}})");
  EXPECT_FALSE(OnboardOpenhands(home_, "windows", false).changed);
  std::ostringstream line;
  RepairOpenhandsHooks(home_, "windows", false, line);
  EXPECT_EQ(line.str(), "  ! repair-hooks: openhands ship-path entry rewritten\n      " + file_.string() + "\n");
  EXPECT_EQ(ReadFile(file_), Rendered());
  // Same content, other spacing: no rewrite.
  auto doc = onboard::ParseSettingsObject(Rendered());
  WriteFile(file_, "{\"hooks\":" + *onboard::EncodeSettings(JNode(doc->at("hooks"))) + "}");
  std::string compact = ReadFile(file_);
  std::ostringstream again;
  RepairOpenhandsHooks(home_, "windows", false, again);
  EXPECT_EQ(ReadFile(file_), compact);
}

TEST_F(OpenhandsTest, ProjectFileShadows) {
  WriteFile(env_.Path("work/.openhands/hooks.json"), R"({"hooks": {}})");
  OnboardResult r = OnboardOpenhands(home_, "windows", false);
  ASSERT_TRUE(r.changed) << r.note;
  const std::string shadow =
      "project hooks.json " + env_.Path("work/.openhands/hooks.json").string() + " shadows the user file";
  EXPECT_TRUE(r.note.ends_with("; " + shadow + " for this workspace (the user file is still what every other "
                               "workspace reads)"))
      << r.note;
  EXPECT_EQ(r.lanes.hook_events_missing.size(), 2u);
  EXPECT_TRUE(r.lanes.hook_note.ends_with("; " + shadow));
}

TEST_F(OpenhandsTest, VerdictCases) {
  struct Case {
    std::string name, group;
    bool carries;
  };
  auto g = [&](std::string_view matcher, std::string_view extra, std::string_view tail = "") {
    return fmt::format(R"({{"matcher": "{}", "hooks": [{{"type": "command", "command": "{} --enforce{}"{}}}]}})",
                       matcher, program_, tail, extra);
  };
  const std::vector<Case> cases = {
      {"plain", g("*", ""), true},
      {"dot star", g(".*", ""), true},
      {"Bash", g("Bash", ""), false},
      {"timeout 1", g("*", R"(, "timeout": 1)"), false},
      {"async", g("*", R"(, "async": true)"), false},
      {"or true", g("*", "", " || true"), false},
  };
  for (const auto& c : cases) {
    std::string text = R"({"hooks": {"PreToolUse": [)" + c.group + "]}}";
    EXPECT_EQ(OpenhandsCoverage(text, "windows", "").hook_verdict, c.carries) << c.name;
  }
}

}  // namespace
}  // namespace tovra::shipwriters
