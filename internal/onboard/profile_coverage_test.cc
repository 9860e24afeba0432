#include "internal/onboard/profile_coverage.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/onboard/claude_paths.h"
#include "internal/onboard/claude_writer.h"
#include "internal/onboard/result.h"
#include "internal/paths/paths.h"
#include "internal/testutil/temp_env.h"

namespace tovra::onboard {
namespace {

namespace fs = std::filesystem;
using testutil::WriteFile;

class ProfileCoverageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::ResetCacheForTest();
    root_ = fs::canonical(env_.root());
    profiles_ = root_ / "Users";
    WriteFile(paths::TovraHookBinary(), "#!/bin/sh\n");
    fs::create_directories(profiles_);
  }
  void TearDown() override {
    SetProfileCoverageCacheForTest({}, {});
    SetManagedHookCacheForTest({});
    paths::ResetCacheForTest();
  }
  testutil::TempEnv env_;
  fs::path root_, profiles_;
};

TEST_F(ProfileCoverageTest, HomesFromTheProfilesFolderAndThePasswdFile) {
  for (const char* name : {"alice", "Public", "Default User", "WDAGUtilityAccount", "carol"}) {
    fs::create_directories(profiles_ / name);
  }
  WriteFile(profiles_ / "notes.txt", "x");
  WriteFile(root_ / "passwd",
            "# comment\n\nbob:x:1001:1001::" + (root_ / "srv/bob").string() + "/:/bin/sh\n"
            "carol:x:1002:1002::" + (root_ / "srv/carol").string() + ":/bin/sh\n"
            "nobody:x:65534:65534::/nonexistent:/usr/sbin/nologin\nshort:x:1\n");
  ProfileHomes homes = UnionProfileHomes(profiles_.string(), (root_ / "passwd").string());
  EXPECT_EQ(homes, (ProfileHomes{{"alice", (profiles_ / "alice").string()},
                                 {"bob", (root_ / "srv/bob").string()},
                                 {"carol", (root_ / "srv/carol").string()}}));
  EXPECT_TRUE(ProfileHomesUnder("").empty());
  EXPECT_TRUE(ProfileHomesUnder((root_ / "missing").string()).empty());
  // This build reads the profiles folder only.
  env_.SetEnv("TOVRA_USER_PROFILES", profiles_.string());
  paths::ResetCacheForTest();
  EXPECT_EQ(UserProfileHomes().size(), 2u);
}

TEST_F(ProfileCoverageTest, TwoUsersAndEveryState) {
  const fs::path alice = profiles_ / "alice";
  const fs::path bob = root_ / "srv/bob";
  WriteFile(alice / ".claude/settings.json", "{}");
  ASSERT_FALSE(OnboardClaude(alice.string(), "http://127.0.0.1:4317", false).failed);
  WriteFile(bob / ".claude/settings.json",
            R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":")" + ClaudeHookCommand() +
                R"("}]}],"PostToolUse":[{"hooks":[{"type":"command","command":")" + ClaudeHookCommand() + R"("}]}]}})");
  WriteFile(root_ / "passwd", "bob:x:1001:1001::" + bob.string() + ":/bin/sh\n");
  ProfileHomes homes = UnionProfileHomes(profiles_.string(), (root_ / "passwd").string());
  ASSERT_EQ(homes.size(), 2u);
  auto list = ScanProfileHookCoverage(homes, false);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].user, "alice");
  EXPECT_EQ(list[0].state, "covered");
  EXPECT_EQ(list[1].state, "partial");
  EXPECT_EQ(list[1].missing_hook_events,
            (std::vector<std::string>{"PostToolUseFailure", "UserPromptSubmit", "SubagentStart", "SubagentStop",
                                      "Stop", "SessionStart"}));
  EXPECT_EQ(list[1].settings_path, (bob / ".claude/settings.json").string());

  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string state;
    size_t missing;
    std::string error_start;
  };
  std::vector<Case> cases = {
      {"no .claude", [](const fs::path&) {}, "no_agent", 0, ""},
      {"no settings", [](const fs::path& h) { fs::create_directories(h / ".claude"); }, "unprotected", 8, ""},
      {"not JSON", [](const fs::path& h) { WriteFile(h / ".claude/settings.json", "{x"); }, "unreadable", 0,
       "unreadable: "},
      {"over 8 MiB",
       [](const fs::path& h) { WriteFile(h / ".claude/settings.json", std::string(8 * 1024 * 1024 + 1, ' ')); },
       "unreadable", 0, ""},
      {"a link out of the folder",
       [this](const fs::path& h) {
         fs::create_directories(h / ".claude");
         WriteFile(root_ / "elsewhere.json", "{}");
         fs::create_symlink(root_ / "elsewhere.json", h / ".claude/settings.json");
       },
       "unreadable", 0, ""},
      {"no hooks", [](const fs::path& h) { WriteFile(h / ".claude/settings.json", "{}"); }, "unprotected", 8, ""},
  };
  for (const auto& c : cases) {
    const fs::path h = root_ / "case";
    fs::remove_all(h);
    fs::create_directories(h);
    c.make(h);
    ProfileHookCoverage p = ClassifyProfileHooks("u", h.string(), false);
    EXPECT_EQ(p.state, c.state) << c.name;
    EXPECT_EQ(p.missing_hook_events.size(), c.missing) << c.name;
    EXPECT_TRUE(p.error.starts_with(c.error_start)) << c.name << ": " << p.error;
    if (c.state == "unreadable") {
      EXPECT_FALSE(p.error.empty()) << c.name;
    }
    // With the drop-in delivered, a .claude folder is enough.
    if (c.state != "no_agent") {
      EXPECT_EQ(ClassifyProfileHooks("u", h.string(), true).state, "covered") << c.name;
    }
  }

  list.push_back({"carol", "/c", "/c/.claude/settings.json", "no_agent", {}, ""});
  list.push_back({"dave", "/d", "/d/.claude/settings.json", "no_access", {}, "denied"});
  list.push_back({"erin", "/e", "/e/.claude/settings.json", "unreadable", {}, "unreadable: x"});
  HookProfilesState s = HookProfilesStateFor("/Users", list, false);
  EXPECT_EQ(s.root, "/Users");
  EXPECT_EQ(s.agent_profiles, 3);
  EXPECT_EQ(s.covered, 1);
  EXPECT_EQ(s.uncovered, 2);
  EXPECT_EQ(s.no_agent, 1);
  EXPECT_EQ(s.no_access, 1);
  ASSERT_EQ(s.gaps.size(), 2u);
  EXPECT_EQ(s.gaps[0].user, "bob");
  EXPECT_EQ(s.gaps[1].error, "unreadable: x");
}

TEST_F(ProfileCoverageTest, CachesWithAFakeClock) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  int scans = 0;
  SetProfileCoverageCacheForTest([&now] { return now; },
                                 [&scans](bool delivered) {
                                   ++scans;
                                   return std::vector<ProfileHookCoverage>{
                                       {"a", "/a", "/a/.claude/settings.json", delivered ? "covered" : "partial", {}, ""}};
                                 });
  EXPECT_EQ(CachedProfileHookCoverage(false)[0].state, "partial");
  now += std::chrono::seconds(59);
  CachedProfileHookCoverage(false);
  EXPECT_EQ(scans, 1);
  EXPECT_EQ(CachedProfileHookCoverage(true)[0].state, "covered");  // the flag changed
  EXPECT_EQ(scans, 2);
  now += std::chrono::seconds(60);
  CachedProfileHookCoverage(true);
  EXPECT_EQ(scans, 3);

  // The installed check: the drop-in, or a covered or partial profile.
  EXPECT_TRUE(ClaudeHookInstalled(true, {}));
  EXPECT_TRUE(ClaudeHookInstalled(false, CachedProfileHookCoverage(false)));
  EXPECT_FALSE(ClaudeHookInstalled(false, {{"b", "/b", "/b/s", "unprotected", {}, ""}}));
  const fs::path managed = root_ / "managed";
  EXPECT_TRUE(ClaudeHookInstalledOnHost(managed.string(), (root_ / "data").string(), {}));  // "a" is partial

  SetManagedHookCacheForTest([&now] { return now; });
  EXPECT_FALSE(ManagedHookInstalled("codex"));
  EXPECT_EQ(ManagedHookProbeRunsForTest(), 0);
  EXPECT_FALSE(ManagedHookInstalled("claude-code"));
  EXPECT_FALSE(ManagedHookInstalled("claude-code"));
  EXPECT_EQ(ManagedHookProbeRunsForTest(), 1);
  now += std::chrono::seconds(30);
  EXPECT_FALSE(ManagedHookInstalled("claude-code"));
  EXPECT_EQ(ManagedHookProbeRunsForTest(), 2);
}

TEST_F(ProfileCoverageTest, ManagedSettingsChecks) {
  const std::string hooked = R"({"hooks":{"PreToolUse":[{"hooks":[{"command":")" + ClaudeHookCommand() + R"("}]}]}})";
  EXPECT_TRUE(ClaudeDropInRegistersHook(hooked));
  EXPECT_FALSE(ClaudeDropInRegistersHook(R"({"disableAllHooks":true,"hooks":{"PreToolUse":"tovra-hook"}})"));
  EXPECT_FALSE(ClaudeDropInRegistersHook(R"({"hooks":{"Stop":"tovra-hook"}})"));
  EXPECT_FALSE(ClaudeDropInRegistersHook("{x"));
  const fs::path dir = root_ / "managed";
  fs::create_directories(dir);
  EXPECT_FALSE(ClaudeManagedTopDisablesHooks(dir.string()));
  WriteFile(dir / "managed-settings.json", "{x");
  EXPECT_TRUE(ClaudeManagedTopDisablesHooks(dir.string()));
  WriteFile(dir / "managed-settings.json", R"({"disableAllHooks":false})");
  EXPECT_FALSE(ClaudeManagedTopDisablesHooks(dir.string()));
  // No file passes the root-only read on this build.
  WriteFile(dir / "d.json", hooked);
  EXPECT_FALSE(ReadRootOnlyFile((dir / "d.json").string()).has_value());
  EXPECT_FALSE(ClaudeManagedHookInstalled((dir / "d.json").string(), dir.string()));
}

}  // namespace
}  // namespace tovra::onboard
