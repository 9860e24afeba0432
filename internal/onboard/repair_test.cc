#include "internal/onboard/repair.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/onboard/claude_paths.h"
#include "internal/onboard/cursor_writer.h"
#include "internal/paths/paths.h"
#include "internal/testutil/temp_env.h"

namespace tovra::onboard {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::Snapshot;
using testutil::WriteFile;

class RepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::ResetCacheForTest();
    home_ = env_.Path("profiles/dev");
    fs::create_directories(home_ / ".claude");
    hook_ = paths::TovraHookBinary();
  }
  void TearDown() override { paths::ResetCacheForTest(); }

  void Settings(const std::string& pre, const std::string& extra = "") {
    WriteFile(home_ / ".claude/settings.json",
              R"({"env": {"MINE": "1"}, "hooks": {"PreToolUse": )" + pre + extra + "}}");
  }
  std::string Claude(bool dry = false) {
    std::ostringstream out;
    RepairClaudeHooks(home_.string(), dry, out);
    return out.str();
  }
  std::string Cursor(bool dry = false) {
    std::ostringstream out;
    RepairCursorHooks(home_.string(), dry, out);
    return out.str();
  }
  JArray Pre() {
    auto s = ParseSettingsObject(ReadFile(home_ / ".claude/settings.json"));
    EXPECT_TRUE(s.has_value());
    return *(*s)["hooks"].Object()->at("PreToolUse").Array();
  }
  std::string Script(const fs::path& path) {
    WriteFile(path, "#!/bin/sh\n" + hook_ + " --claude --enforce || true\n");
    return path.string();
  }
  static std::string Group(const std::string& matcher, const std::vector<std::string>& commands) {
    std::string entries;
    for (const auto& c : commands) entries += std::string(entries.empty() ? "" : ",") + R"({"type":"command","command":")" + c + "\"}";
    return R"({"matcher":")" + matcher + R"(","hooks":[)" + entries + "]}";
  }

  testutil::TempEnv env_;
  fs::path home_;
  std::string hook_;
};

TEST_F(RepairTest, ClaudeNothingToRepair) {
  struct Case {
    std::string name;
    std::string file;  // empty: none
    std::string want;
  };
  const std::string path = (home_ / ".claude/settings.json").string();
  const std::vector<Case> cases = {
      {"missing", "", "  – repair-hooks: no ~/.claude/settings.json (skipped)\n"},
      {"not json", "{nope", "  ✗ repair-hooks: " + path + " is not valid JSON: "},
      {"no hooks", R"({"hooks": []})", "  – repair-hooks: no hooks block (nothing to repair)\n"},
      {"not reaching", R"({"hooks": {"PreToolUse": [{"hooks": [{"command": "/usr/bin/true"}]}]}})",
       "  – repair-hooks: PreToolUse does not reach tovra-hook; plain onboarding will wire it (nothing to repair)\n"},
      {"carrying", R"({"hooks": {"PreToolUse": [{"hooks": [{"command": ")" + ClaudeHookCommand() + R"("}]}]}})",
       "  ✓ repair-hooks: PreToolUse already carries a verdict (no change)\n"},
  };
  for (const Case& c : cases) {
    fs::remove(path);
    if (!c.file.empty()) WriteFile(path, c.file);
    auto before = Snapshot(home_);
    std::string got = Claude();
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    EXPECT_EQ(Snapshot(home_), before) << c.name;
  }
}

TEST_F(RepairTest, RedirectedEntryIsReplacedAndNothingArchived) {
  Settings("[" + Group("Bash", {"/usr/local/bin/audit", hook_ + " --claude --enforce > /tmp/tovra.log"}) + "," +
           Group("Edit", {hook_ + " --claude"}) + "]");
  std::string out = Claude();
  const std::string path = (home_ / ".claude/settings.json").string();
  EXPECT_EQ(out, "  ! repair-hooks: PreToolUse discarded tovra-hook's verdict\n"
                 "      displaced: " + hook_ + " --claude --enforce > /tmp/tovra.log\n"
                 "      displaced: " + hook_ + " --claude\n"
                 "      replaced with: " + ClaudeHookCommand() + "\n"
                 "      wrote " + path + " (previous version backed up)\n");
  JArray pre = Pre();
  // The user's own entry keeps its place and its group its matcher; a group
  // holding only the direct command takes the tool matcher.
  const JObject& mixed = *pre[0].Object();
  EXPECT_EQ(TextOf(mixed, "matcher"), "Bash");
  EXPECT_EQ(TextOf(*mixed.at("hooks").Array()->at(0).Object(), "command"), "/usr/local/bin/audit");
  EXPECT_EQ(TextOf(*mixed.at("hooks").Array()->at(1).Object(), "command"), ClaudeHookCommand());
  EXPECT_EQ(TextOf(*pre[1].Object(), "matcher"), kClaudeToolMatcher);
  int backups = 0;
  for (const auto& e : fs::directory_iterator(home_ / ".claude")) {
    backups += e.path().filename().string().find(".tovra-bak-") != std::string::npos;
  }
  EXPECT_EQ(backups, 1);
  EXPECT_NE(ReadFile(home_ / ".claude/settings.json").find("\"MINE\": \"1\""), std::string::npos);
}

TEST_F(RepairTest, WrapperScriptsAreArchivedOnlyWhenNothingNamesThem) {
  std::string script = Script(home_ / "bin/guard.sh");
  struct Case {
    std::string name;
    std::string extra_events;   // more of the settings' hooks object
    std::string cursor;         // the Cursor hooks file, empty: none
    std::string want_line;
    bool archived;
  };
  const std::vector<Case> cases = {
      {"archived", "", "", "      archived " + script + " -> " + script + ".tovra-disabled\n", true},
      {"second of that name", "", "", "      archived " + script + " -> " + script + ".tovra-disabled.2\n", true},
      {"post tool use", R"(, "PostToolUse": [{"hooks": [{"command": ")" + script + R"( post"}]}])", "",
       "      left " + script + " in place: still referenced by another hook event or by ~/.cursor/hooks.json\n",
       false},
      {"cursor", "", R"({"hooks": {"stop": [{"command": "')" + script + R"('"}]}})",
       "      left " + script + " in place: still referenced by another hook event or by ~/.cursor/hooks.json\n",
       false},
  };
  for (const Case& c : cases) {
    Script(home_ / "bin/guard.sh");
    fs::remove(home_ / ".cursor/hooks.json");
    if (!c.cursor.empty()) WriteFile(home_ / ".cursor/hooks.json", c.cursor);
    Settings("[" + Group("", {script}) + "]", c.extra_events);
    std::string out = Claude();
    EXPECT_NE(out.find("      displaced: " + script + "\n"), std::string::npos) << c.name << out;
    EXPECT_TRUE(out.ends_with(c.want_line)) << c.name << ": " << out;
    EXPECT_EQ(fs::exists(script), !c.archived) << c.name;
    EXPECT_EQ(TextOf(*Pre()[0].Object()->at("hooks").Array()->at(0).Object(), "command"), ClaudeHookCommand());
  }
  EXPECT_TRUE(fs::exists(script + ".tovra-disabled"));
  EXPECT_TRUE(fs::exists(script + ".tovra-disabled.2"));
}

TEST_F(RepairTest, ScriptOutsideHomeStays) {
  std::string script = Script(env_.Path("shared/guard.sh"));
  Settings("[" + Group("", {script}) + "]");
  EXPECT_TRUE(Claude().ends_with("      note: left " + script + " in place (outside home)\n"));
  EXPECT_TRUE(fs::exists(script));
}

TEST_F(RepairTest, DryRunChangesNothing) {
  std::string script = Script(home_ / "bin/guard.sh");
  Settings("[" + Group("", {script}) + "]");
  auto before = Snapshot(env_.root());
  std::string out = Claude(true);
  EXPECT_EQ(out, "  ! repair-hooks: PreToolUse discarded tovra-hook's verdict (dry-run)\n"
                 "      displaced: " + script + "\n"
                 "      replaced with: " + ClaudeHookCommand() + "\n"
                 "      (dry-run: nothing written)\n");
  EXPECT_EQ(Snapshot(env_.root()), before);
}

TEST_F(RepairTest, AsRootTheArchiveRunsAsTheHomesOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kNobody = 65534;
  fs::permissions(env_.root(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(env_.Path("profiles"), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  std::string script = Script(home_ / "bin/guard.sh");
  // A root-owned folder the user planted a link toward, holding a script of
  // the same name.
  std::string planted = Script(env_.Path("rootdir/guard.sh"));
  fs::create_symlink(env_.Path("rootdir"), home_ / "linked");
  Settings("[" + Group("", {script, (home_ / "linked/guard.sh").string()}) + "]");
  for (const auto& e : fs::recursive_directory_iterator(home_)) ::lchown(e.path().c_str(), kNobody, kNobody);
  ::lchown(home_.c_str(), kNobody, kNobody);

  std::string out = Claude();
  EXPECT_NE(out.find("      archived " + script + " -> " + script + ".tovra-disabled\n"), std::string::npos) << out;
  EXPECT_NE(out.find("      note: could not archive " + (home_ / "linked/guard.sh").string() + ": "),
            std::string::npos)
      << out;
  EXPECT_TRUE(fs::exists(planted));
  for (const auto& e : fs::recursive_directory_iterator(home_)) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody) << e.path();
  }
}

TEST_F(RepairTest, CursorRepair) {
  const std::string path = (home_ / ".cursor/hooks.json").string();
  EXPECT_EQ(Cursor(), "  – repair-hooks: no ~/.cursor/hooks.json (skipped)\n");
  WriteFile(path, R"({"hooks": {"stop": []}})");
  EXPECT_EQ(Cursor(), "  – repair-hooks: cursor preToolUse does not reach tovra-hook; plain onboarding will wire it "
                      "(nothing to repair)\n");
  WriteFile(path, R"({"hooks": {"preToolUse": [{"command": ")" + CursorHookCommand() + R"("}]}})");
  EXPECT_EQ(Cursor(), "  ✓ repair-hooks: cursor preToolUse already carries a verdict (no change)\n");

  const std::string merged = hook_ + " --cursor 2>&1";
  const std::string piped = hook_ + " --cursor | tee /tmp/x";
  WriteFile(path, R"({"version": 1, "hooks": {"preToolUse": [{"command": "/usr/bin/mine"}, {"command": ")" + merged +
                      R"(", "timeout": 5}, {"command": ")" + piped + R"("}]}})");
  auto before = Snapshot(home_);
  std::string dry = Cursor(true);
  EXPECT_TRUE(dry.starts_with("  ! repair-hooks: cursor preToolUse discarded tovra-hook's verdict (dry-run)\n"));
  EXPECT_TRUE(dry.ends_with("      (dry-run: nothing written)\n"));
  EXPECT_EQ(Snapshot(home_), before);

  EXPECT_EQ(Cursor(), "  ! repair-hooks: cursor preToolUse discarded tovra-hook's verdict\n"
                      "      displaced: " + merged + "\n"
                      "      displaced: " + piped + "\n"
                      "      replaced with: " + CursorHookCommand() + "\n"
                      "      (the displaced command is left on disk — a Cursor wrapper is often\n"
                      "       the same script ~/.claude/settings.json names)\n"
                      "      wrote " + path + " (previous version backed up)\n");
  auto file = ParseSettingsObject(ReadFile(path));
  ASSERT_TRUE(file.has_value());
  const JArray& pre = *(*file)["hooks"].Object()->at("preToolUse").Array();
  ASSERT_EQ(pre.size(), 2u);
  EXPECT_EQ(TextOf(*pre[0].Object(), "command"), "/usr/bin/mine");
  EXPECT_EQ(JNode(pre[1]), JNode(JObject{{"command", JNode(CursorHookCommand())}}));
}

TEST(RelativeToHome, Cases) {
  struct Case {
    std::string home, path, want;  // want empty: not ok
  };
  const std::vector<Case> cases = {
      {"/home/u", "/home/u/bin/x", "bin/x"},      {"/home/u/", "/home/u/./bin//x", "bin/x"},
      {"/home/u", "/home/u", ""},                 {"/home/u", "/home/u2/x", ""},
      {"/home/u", "/home/x/../u/y", "y"},         {"/", "/x", ""},
      {"", "/x", ""},                             {"home/u", "home/u/x", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RelativeToHome(c.home, c.path).value_or(""), c.want) << c.home << " " << c.path;
}

TEST(RepairersTable, KeyOrder) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : HookRepairers()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"claude-code", "cursor"}));
}

}  // namespace
}  // namespace tovra::onboard
