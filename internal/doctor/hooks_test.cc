#include "internal/doctor/hooks.h"

#include <gtest/gtest.h>

#include "internal/onboard/claude_paths.h"
#include "internal/onboard/cursor_writer.h"
#include "internal/testutil/temp_env.h"

namespace tovra::doctor {
namespace {

const char* const kEvents[] = {"PreToolUse",    "PostToolUse",  "PostToolUseFailure", "UserPromptSubmit",
                               "SubagentStart", "SubagentStop", "Stop",               "SessionStart"};

// A Claude Code settings file whose listed events run command.
std::string ClaudeSettings(const std::string& command, const std::vector<std::string>& skip = {}) {
  std::string hooks;
  for (const char* e : kEvents) {
    if (std::find(skip.begin(), skip.end(), e) != skip.end()) continue;
    if (!hooks.empty()) hooks += ",";
    hooks += std::string("\"") + e + "\":[{\"matcher\":\"*\",\"hooks\":[{\"type\":\"command\",\"command\":\"" +
             command + "\"}]}]";
  }
  return "{\"hooks\":{" + hooks + "}}";
}

class HookRows : public ::testing::Test {
 protected:
  testutil::TempEnv env_;
  std::string home_ = env_.Path("home").string();
  void Claude(const std::string& text) { testutil::WriteFile(home_ + "/.claude/settings.json", text); }
  void Cursor(const std::string& text) { testutil::WriteFile(home_ + "/.cursor/hooks.json", text); }
};

TEST_F(HookRows, EnforceableCases) {
  struct Case {
    std::string name;
    std::optional<std::string> claude, cursor;
    Severity sev;
    std::string value;
  };
  const std::string wired = onboard::ClaudeHookCommand();
  const std::string no_enforce = wired.substr(0, wired.find(" --enforce"));
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, Severity::kOK, "n/a"},
      {"claude wired", ClaudeSettings(wired), std::nullopt, Severity::kOK, "ok"},
      {"claude without --enforce", ClaudeSettings(no_enforce),
       R"({"version":1,"hooks":{"preToolUse":[{"command":")" + onboard::CursorHookCommand() + R"("}]}})",
       Severity::kWarn, "verdict-discarded"},
      {"claude unwired", R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"echo hi"}]}]}})",
       std::nullopt, Severity::kWarn, "unwired"},
      {"cursor without tovra-hook", std::nullopt, R"({"version":1,"hooks":{"preToolUse":[{"command":"true"}]}})",
       Severity::kOK, "n/a"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    if (c.claude) Claude(*c.claude);
    if (c.cursor) Cursor(*c.cursor);
    const DoctorCheck got = CheckHookEnforceable(home_);
    EXPECT_EQ(got.sev, c.sev) << c.name << ": " << got.message;
    EXPECT_EQ(got.value, c.value) << c.name << ": " << got.message;
    if (c.value == "verdict-discarded") {
      EXPECT_EQ(got.message.rfind("PreToolUse in " + home_ + "/.claude/settings.json reaches tovra-hook but DISCARDS", 0),
                0u)
          << got.message;
      EXPECT_EQ(got.remedy, "tovra onboard --repair-hooks");
    }
  }
  EXPECT_EQ(CheckHookEnforceable("").value, "unknown");
}

TEST_F(HookRows, LanesThreeOfEightMissing) {
  EXPECT_EQ(CheckHookLanesWired(home_).message, "no ~/.claude/settings.json");
  Claude(ClaudeSettings(onboard::ClaudeHookCommand(), {"Stop", "SubagentStart", "SessionStart"}));
  const DoctorCheck got = CheckHookLanesWired(home_);
  EXPECT_EQ(got.sev, Severity::kWarn);
  EXPECT_EQ(got.value, "lanes-missing");
  EXPECT_EQ(got.message,
            "3 of 8 registered hook events do not reach tovra-hook (SubagentStart, Stop, SessionStart) \u2014 those "
            "lanes are dark, and self-heal skips a harness it believes is covered");
  Claude(ClaudeSettings(onboard::ClaudeHookCommand()));
  EXPECT_EQ(CheckHookLanesWired(home_).message, "all 8 registered hook events reach tovra-hook");
}

TEST(HookProfilesVerdict, GapsUnreadableAndNotInspected) {
  using onboard::ProfileHookCoverage;
  const std::vector<ProfileHookCoverage> recs = {
      {"alice", "/h/alice", "/h/alice/.claude/settings.json", "covered", {}, ""},
      {"bob", "/h/bob", "/h/bob/.claude/settings.json", "partial", {"Stop"}, ""},
      {"carol", "/h/carol", "/h/carol/.claude/settings.json", "unreadable", {}, "unreadable: bad UTF-8"},
      {"dave", "/h/dave", "", "no_access", {}, "permission denied"},
      {"erin", "/h/erin", "", "no_agent", {}, ""},
  };
  const DoctorCheck got = HookProfilesDoctorVerdict(recs, false, "/h");
  EXPECT_EQ(got.sev, Severity::kWarn);
  EXPECT_EQ(got.value, "2-uncovered");
  EXPECT_EQ(got.message,
            "2 of 3 profile(s) that run Claude Code do NOT reach tovra-hook: bob (partial), carol (unreadable: "
            "unreadable: bad UTF-8) \u2014 enforcement is registered per profile, so those accounts are ungoverned (1 "
            "of them UNREADABLE rather than confirmed unhooked \u2014 a permission error needs an administrator probe, "
            "a decode error needs the file re-saved as UTF-8) \u2014 plus 1 home(s) this probe was not permitted to "
            "inspect (permission denied before ~/.claude could even be seen; NOT counted as coverage gaps because "
            "there is no evidence those accounts run an agent). Re-run privileged for a complete answer.");
  EXPECT_EQ(got.remedy, "log in as each account listed and run `tovra onboard`");

  const DoctorCheck wide = HookProfilesDoctorVerdict(recs, true, "/h");
  EXPECT_EQ(wide.value, "machine-wide");
  EXPECT_EQ(wide.message.find("not permitted"), std::string::npos);

  const DoctorCheck none = HookProfilesDoctorVerdict({recs[4]}, false, "/h");
  EXPECT_EQ(none.value, "n/a");
  EXPECT_EQ(none.message, "no user profile under /h has a ~/.claude, so there is no per-profile coverage to assess");

  const DoctorCheck all = HookProfilesDoctorVerdict({recs[0]}, false, "/h");
  EXPECT_EQ(all.value, "ok");
  EXPECT_EQ(all.message.rfind("1 of 1 profile(s) that run Claude Code reach tovra-hook", 0), 0u);
}

}  // namespace
}  // namespace tovra::doctor
