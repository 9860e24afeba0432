#include "internal/shipwriters/json_groups.h"

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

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

class JsonGroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::ResetCacheForTest();
    env_.SetEnv("PATH", env_.Path("nobin").string());
    env_.SetEnv("QWEN_HOME", env_.Path("qwen-home").string());
    env_.SetEnv("CODEBUDDY_CONFIG_DIR", env_.Path("codebuddy-home").string());
    env_.UnsetEnv("npm_config_prefix");
    env_.UnsetEnv("NPM_CONFIG_PREFIX");
    home_ = env_.Path("home").string();
    program_ = paths::TovraHookBinary();
  }
  void TearDown() override { paths::ResetCacheForTest(); }

  // Installs the member's agent so its detection finds it.
  void Install(const JsonMember& m) {
    fs::path settings = m.settings_path(home_);
    if (m.key == "letta-code") {
      WriteFile(fs::path(home_) / ".npm-global/lib/node_modules/@letta-ai/letta-code/package.json", "{}");
    } else if (m.key == "grok-cli") {
      WriteFile(settings, "");
    } else {
      fs::create_directories(settings.parent_path());
    }
  }

  size_t Backups(const fs::path& settings) {
    size_t n = 0;
    if (!fs::exists(settings.parent_path())) return 0;
    for (const auto& e : fs::directory_iterator(settings.parent_path())) {
      if (e.path().filename().string().find(".tovra-bak-") != std::string::npos) ++n;
    }
    return n;
  }

  testutil::TempEnv env_;
  std::string home_;
  std::string program_;
};

std::vector<const JsonMember*> Members() {
  return {&CodebuddyMember(), &QwenCodeMember(), &LettaMember(), &GrokCLIMember()};
}

std::string ShipFile(const JsonMember& m, const std::string& program) {
  std::string group = fmt::format(
      "      {{\n        \"hooks\": [\n          {{\n            \"command\": \"{} {}\",\n            \"timeout\": {},\n"
      "            \"type\": \"command\"\n          }}\n        ],\n        \"matcher\": \"{}\"\n      }}\n",
      divergence::HookCommandToken(program), m.flags, m.timeout, m.matcher);
  return "{\n  \"hooks\": {\n    \"PostToolUse\": [\n" + group + "    ],\n    \"PreToolUse\": [\n" + group +
         "    ]\n  }\n}\n";
}

TEST_F(JsonGroupsTest, NotInstalledLeavesNothing) {
  for (const JsonMember* m : Members()) {
    OnboardResult r = WriteJsonGroups(*m, home_, "windows", false, false);
    EXPECT_FALSE(r.detected) << m->key;
    EXPECT_EQ(r.harness, m->key);
    EXPECT_EQ(r.path, m->settings_path(home_));
    EXPECT_FALSE(fs::exists(r.path)) << m->key;
  }
}

TEST_F(JsonGroupsTest, FreshInstallWritesBothGroupsThenHoldsStill) {
  for (const JsonMember* m : Members()) {
    Install(*m);
    fs::path settings = m->settings_path(home_);
    OnboardResult dry = WriteJsonGroups(*m, home_, "windows", true, false);
    ASSERT_TRUE(dry.detected) << m->key;
    if (m->key == "grok-cli") {
      EXPECT_EQ(ReadFile(settings), "") << "dry run writes nothing";
    } else {
      EXPECT_FALSE(fs::exists(settings)) << m->key << ": dry run writes nothing";
    }
    EXPECT_TRUE(dry.changed);
    EXPECT_FALSE(dry.lanes.hook);

    OnboardResult r = WriteJsonGroups(*m, home_, "windows", false, false);
    EXPECT_TRUE(r.changed && !r.failed) << m->key << ": " << r.note;
    EXPECT_EQ(r.note, m->onboard_note);
    EXPECT_EQ(ReadFile(settings), ShipFile(*m, program_)) << m->key;
    EXPECT_EQ(Backups(settings), 0u) << m->key << ": an empty old file needs no backup";
    EXPECT_TRUE(r.lanes.hook && r.lanes.hook_verdict && r.lanes.hook_user_owned) << m->key;
    EXPECT_TRUE(r.lanes.hook_events_missing.empty());
    EXPECT_EQ(r.lanes.hook_note, JsonGroupsCoverage(*m, ReadFile(settings), "windows").hook_note);

    OnboardResult again = WriteJsonGroups(*m, home_, "windows", false, true);
    EXPECT_FALSE(again.changed) << m->key;
    EXPECT_EQ(Backups(settings), 0u);
    std::ostringstream line;
    ((m->key == "qwen-code") ? RepairQwenCodeHooks : (m->key == "codebuddy") ? RepairCodebuddyHooks
                             : (m->key == "letta-code")                     ? RepairLettaCodeHooks
                                                                            : RepairGrokCLIHooks)(home_, "windows",
                                                                                                  false, line);
    EXPECT_EQ(line.str(), fmt::format("  ✓ repair-hooks: {} entry already carries a verdict (no change)\n", m->key));
  }
}

TEST_F(JsonGroupsTest, QwenCapturedSettingsKeepTheUsersHooks) {
  // The captured Qwen Code configuration: a user's observer on
  // run_shell_command with a timeout in seconds, and the auth block.
  const JsonMember& m = QwenCodeMember();
  fs::path settings = m.settings_path(home_);
  const std::string user =
      "{\n  \"hooks\": {\n    \"PreToolUse\":  [{\"matcher\": \"run_shell_command\",\n"
      "                     \"hooks\": [{\"type\": \"command\", \"name\": \"pre\", \"command\": \"/opt/rec\", "
      "\"timeout\": 2}]}]\n  },\n  \"security\": {\"auth\": {\"selectedType\": \"openai\"}}\n}\n";
  WriteFile(settings, user);
  OnboardResult r = OnboardQwenCode(home_, "windows", false);
  ASSERT_TRUE(r.changed) << r.note;
  auto doc = onboard::ParseSettingsObject(ReadFile(settings));
  ASSERT_TRUE(doc);
  EXPECT_EQ(onboard::TextOf(*doc->at("security").Object()->at("auth").Object(), "selectedType"), "openai");
  const JArray& pre = *doc->at("hooks").Object()->at("PreToolUse").Array();
  ASSERT_EQ(pre.size(), 2u);
  EXPECT_EQ(onboard::TextOf(*pre[0].Object(), "matcher"), "run_shell_command");
  EXPECT_TRUE(SameJSON(pre[1], ShipGroup(m, program_)));
  EXPECT_EQ(Backups(settings), 1u);
  EXPECT_EQ(r.lanes.hook_rating, "advisory");
  EXPECT_FALSE(r.lanes.hook_enforceable);
}

TEST_F(JsonGroupsTest, StaleOwnGroupRewrittenOnlyByRepair) {
  for (const JsonMember* m : Members()) {
    Install(*m);
    fs::path settings = m->settings_path(home_);
    const std::string stale = fmt::format(
        "{{\"hooks\": {{\"PreToolUse\": [{{\"matcher\": \"{0}\", \"hooks\": [{{\"type\": \"command\", \"command\": "
        "\"{1} --platform x\"}}, {{\"type\": \"command\", \"command\": \"/opt/other\"}}]}}, {{\"matcher\": \"{0}\", "
        "\"hooks\": [{{\"type\": \"command\", \"command\": \"/opt/foreign\"}}]}}], \"PostToolUse\": [{{\"matcher\": "
        "\"{0}\", \"hooks\": [{{\"type\": \"command\", \"command\": \"{1} --old\"}}]}}]}}, \"model\": 1}}\n",
        m->matcher, program_);
    WriteFile(settings, stale);
    OnboardResult plain = WriteJsonGroups(*m, home_, "windows", false, false);
    EXPECT_FALSE(plain.changed) << m->key;
    EXPECT_TRUE(plain.lanes.hook);
    EXPECT_FALSE(plain.lanes.hook_verdict) << m->key;
    EXPECT_EQ(ReadFile(settings), stale);

    OnboardResult repaired = WriteJsonGroups(*m, home_, "windows", false, true);
    EXPECT_TRUE(repaired.changed) << m->key;
    EXPECT_TRUE(repaired.lanes.hook_verdict) << m->key;
    auto doc = onboard::ParseSettingsObject(ReadFile(settings));
    ASSERT_TRUE(doc);
    const JObject& hooks = *doc->at("hooks").Object();
    const JArray& pre = *hooks.at("PreToolUse").Array();
    ASSERT_EQ(pre.size(), 2u);
    EXPECT_TRUE(SameJSON(pre[0], ShipGroup(*m, program_))) << "an own group with a foreign command is replaced whole";
    EXPECT_FALSE(GroupReachesTovraHook(pre[1])) << "the foreign group stays";
    EXPECT_TRUE(SameJSON(hooks.at("PostToolUse").Array()->at(0), ShipGroup(*m, program_)));
    EXPECT_EQ(doc->at("model"), JNode(JNumber{"1"}));
    EXPECT_EQ(Backups(settings), 1u) << m->key;
    fs::remove_all(settings.parent_path());
    fs::remove_all(fs::path(home_));
  }
}

TEST_F(JsonGroupsTest, FilesThatDoNotParseStayUntouched) {
  struct Case {
    std::string name, bytes, error_part;
    bool unreadable;
  };
  const std::vector<Case> cases = {
      {"jsonc", "{\n  // mine\n  \"hooks\": {}\n}\n", "", true},
      {"null", "null", "document is JSON null, not an object", false},
      {"list", "[1]", "", true},
  };
  for (const JsonMember* m : Members()) {
    for (const Case& c : cases) {
      Install(*m);
      fs::path settings = m->settings_path(home_);
      WriteFile(settings, c.bytes);
      OnboardResult r = WriteJsonGroups(*m, home_, "windows", false, true);
      EXPECT_TRUE(r.failed) << m->key << " " << c.name;
      EXPECT_FALSE(r.changed);
      EXPECT_EQ(r.note.rfind(settings.string() + " does not parse as JSON, left untouched: ", 0), 0u) << r.note;
      if (!c.error_part.empty()) {
        EXPECT_NE(r.note.find(c.error_part), std::string::npos) << r.note;
      }
      EXPECT_EQ(ReadFile(settings), c.bytes);
      EXPECT_EQ(Backups(settings), 0u);
      EXPECT_EQ(r.lanes.hook_events_missing, (std::vector<std::string>{"PreToolUse", "PostToolUse"}));
      EXPECT_EQ(r.lanes.unreadable.empty(), !c.unreadable) << m->key << " " << c.name;
    }
  }
}

TEST_F(JsonGroupsTest, OddHooksShapesAreReplacedAndBlankFilesBackedUp) {
  const JsonMember& m = CodebuddyMember();
  Install(m);
  fs::path settings = m.settings_path(home_);
  WriteFile(settings, "  \n");
  ASSERT_TRUE(OnboardCodebuddy(home_, "windows", false).changed);
  EXPECT_EQ(ReadFile(settings), ShipFile(m, program_));
  EXPECT_EQ(Backups(settings), 1u);
  fs::remove_all(settings.parent_path());
  Install(m);
  WriteFile(settings, R"({"hooks": {"PreToolUse": {"x": 1}, "PostToolUse": "text"}})");
  ASSERT_TRUE(OnboardCodebuddy(home_, "windows", false).changed);
  EXPECT_EQ(ReadFile(settings), ShipFile(m, program_));
}

TEST_F(JsonGroupsTest, GrokCLIWithoutItsSettingsFileIsNotInstalled) {
  fs::create_directories(fs::path(home_) / ".grok");
  OnboardResult r = OnboardGrokCLI(home_, "windows", false);
  EXPECT_FALSE(r.detected);
}

TEST_F(JsonGroupsTest, VerdictTests) {
  struct Case {
    std::string name;
    const JsonMember* m;
    std::string group;
    bool carries;
  };
  auto group = [&](std::string_view matcher, std::string_view command, std::string_view extra) {
    return fmt::format(R"({{"matcher": "{}", "hooks": [{{"type": "command", "command": "{}"{}}}]}})", matcher, command,
                       extra);
  };
  const std::string qwen = program_ + " --platform qwen-code --shape claude-compat --enforce";
  const std::string letta = program_ + " --platform letta-code --shape exit2 --enforce";
  const std::string grok = program_ + " --platform grok-cli --shape exit2 --enforce";
  const std::vector<Case> cases = {
      {"qwen 15000 ms is 15 s", &QwenCodeMember(), group(".*", qwen, R"(, "timeout": 15000)"), true},
      {"qwen 1 s", &QwenCodeMember(), group(".*", qwen, R"(, "timeout": 1)"), false},
      {"qwen 1500 ms", &QwenCodeMember(), group(".*", qwen, R"(, "timeout": 1500)"), false},
      {"qwen text timeout ignored", &QwenCodeMember(), group(".*", qwen, R"(, "timeout": "x")"), true},
      {"qwen swallowed status", &QwenCodeMember(), group(".*", qwen + "; exit 0", ""), false},
      {"qwen no enforce", &QwenCodeMember(), group(".*", program_ + " --platform qwen-code", ""), false},
      {"letta 15 is milliseconds", &LettaMember(), group("*", letta, R"(, "timeout": 15)"), false},
      {"letta no timeout", &LettaMember(), group("*", letta, ""), true},
      {"letta text timeout", &LettaMember(), group("*", letta, R"(, "timeout": "15000")"), false},
      {"letta or true", &LettaMember(), group("*", letta + " || true", ""), false},
      {"grok bash", &GrokCLIMember(), group("bash", grok, R"(, "timeout": 15)"), true},
      {"grok Bash", &GrokCLIMember(), group("Bash", grok, ""), false},
      {"grok .*", &GrokCLIMember(), group(".*", grok, ""), false},
      {"grok claude mode", &GrokCLIMember(), group("bash", grok + " --claude", ""), false},
      {"grok timeout 1", &GrokCLIMember(), group("bash", grok, R"(, "timeout": 1)"), false},
      {"codebuddy plain", &CodebuddyMember(), group(".*", program_ + " --enforce", ""), true},
  };
  for (const Case& c : cases) {
    auto g = onboard::ParseSettingsValue(c.group);
    ASSERT_TRUE(g) << c.name;
    EXPECT_EQ(c.m->group_carries_verdict(*g), c.carries) << c.name;
  }
}

TEST_F(JsonGroupsTest, GrokCLIVerdictJudgedOnAShScript) {
  fs::path script = env_.Path("wrap/hook.sh");
  WriteFile(script, "#!/bin/sh\nexec " + program_ + " --platform grok-cli --shape exit2 --enforce\n");
  EXPECT_NE(GrokCLIEffectiveCommand("sh '" + script.string() + "'").find("exec "), std::string::npos);
  EXPECT_EQ(GrokCLIEffectiveCommand("sh -x " + script.string()), "sh -x " + script.string());
}

TEST_F(JsonGroupsTest, LettaHooksDisabledMakesEveryEventInert) {
  const JsonMember& m = LettaMember();
  Install(m);
  fs::path settings = m.settings_path(home_);
  WriteFile(settings, R"({"hooks": {"disabled": true}})");
  OnboardResult r = OnboardLettaCode(home_, "windows", false);
  ASSERT_TRUE(r.changed) << r.note;
  EXPECT_EQ(r.lanes.hook_inert, (std::vector<std::string>{"PreToolUse", "PostToolUse"}));
  EXPECT_FALSE(r.lanes.hook_verdict);
  EXPECT_TRUE(r.lanes.hook_note.ends_with("; hooks.disabled: true in the user file — every hook is switched off"));
}

TEST_F(JsonGroupsTest, NumbersCompareByValue) {
  auto a = onboard::ParseSettingsValue(R"({"t": 15.0, "l": [1e1]})");
  auto b = onboard::ParseSettingsValue(R"({"t": 15, "l": [10]})");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(SameJSON(*a, *b));
  EXPECT_FALSE(SameJSON(*a, *onboard::ParseSettingsValue(R"({"t": 16, "l": [10]})")));
}

}  // namespace
}  // namespace tovra::shipwriters
