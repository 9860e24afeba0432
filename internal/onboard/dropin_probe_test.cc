#include "internal/onboard/dropin_probe.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/onboard/claude_paths.h"
#include "internal/onboard/dropin.h"
#include "internal/onboard/result.h"
#include "internal/paths/paths.h"
#include "internal/testutil/temp_env.h"

namespace tovra::onboard {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;

constexpr std::string_view kEndpoint = "http://127.0.0.1:4317";

class DropInProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::ResetCacheForTest();
    SetAdminSourceCacheForTest({}, {});
    dir_ = env_.Path("etc/claude-code").string();
    path_ = TovraManagedDropInPath(dir_);
    ca_ = env_.Path("data/ca/tovra-ca-bundle.pem").string();
  }
  void TearDown() override {
    SetAdminSourceCacheForTest({}, {});
    paths::ResetCacheForTest();
  }
  void Install(ClaudeHold hold = {}) {
    auto w = InstallClaudeManagedDropInHold(dir_, kEndpoint, ca_, hold);
    ASSERT_FALSE(w.err.has_value()) << w.err->Text();
  }
  // Rewrites the installed file after edit.
  void Edit(const std::function<void(JObject&)>& edit) {
    auto doc = ParseSettingsObject(ReadFile(path_));
    ASSERT_TRUE(doc.has_value());
    edit(*doc);
    WriteFile(path_, *EncodeSettings(JNode(*doc)));
  }
  ManagedDropInStatus Probe() { return ProbeClaudeManagedDropIn(dir_, kEndpoint, ca_); }

  testutil::TempEnv env_;
  std::string dir_, path_, ca_;
};

JObject& Group(JObject& doc, const std::string& event) {
  return *(*doc["hooks"].Object())[event].Array()->at(0).Object();
}

TEST_F(DropInProbeTest, FileStates) {
  // Absent: nothing, and with interception off the absence is skipped by policy.
  ManagedDropInStatus s = Probe();
  EXPECT_FALSE(s.present);
  EXPECT_TRUE(s.error.empty());
  EXPECT_FALSE(s.Delivered());
  EXPECT_TRUE(HarnessConfigSnapshot(dir_, env_.Path("data").string(), [] { return true; }).skipped_by_policy);
  EXPECT_FALSE(HarnessConfigSnapshot(dir_, env_.Path("data").string(), [] { return false; }).skipped_by_policy);

  Install();
  s = Probe();
  EXPECT_TRUE(s.Delivered()) << (s.foreign_content.empty() ? "" : s.foreign_content[0]);
  EXPECT_EQ(s.mode, "0644");
  auto snap = HarnessConfigSnapshot(dir_, env_.Path("data").string(), [] { return true; });
  EXPECT_TRUE(snap.delivered);
  EXPECT_FALSE(snap.skipped_by_policy);

  WriteFile(path_, "{not json");
  s = Probe();
  EXPECT_TRUE(s.present);
  EXPECT_TRUE(s.error.starts_with("does not parse as JSON (")) << s.error;
  EXPECT_TRUE(s.error.ends_with(") — Claude Code REFUSES TO START while a managed source is unparseable; re-run "
                                "`sudo tovra setup` or delete the file"))
      << s.error;

  // A planted link at the file.
  fs::remove(path_);
  WriteFile(env_.Path("elsewhere.json"), "{}");
  fs::create_symlink(env_.Path("elsewhere.json"), path_);
  s = Probe();
  EXPECT_TRUE(s.present);
  EXPECT_EQ(s.error, path_ + " is a SYMLINK; the writer never creates one, so it was planted — remove it and "
                             "re-run `sudo tovra setup`");

  // A planted link at the drop-in folder.
  fs::remove(path_);
  const fs::path d = fs::path(path_).parent_path();
  fs::remove_all(d);
  WriteFile(env_.Path("real.d/10-tovra-trust.json"), "{}");
  fs::create_symlink(env_.Path("real.d"), d);
  s = Probe();
  EXPECT_TRUE(s.present);
  EXPECT_EQ(s.error, "directory " + d.string() +
                         " is a SYMLINK; the writer never creates one, so it was planted — remove it and re-run "
                         "`sudo tovra setup`");
}

TEST_F(DropInProbeTest, Drift) {
  struct Case {
    std::string name;
    std::function<void(JObject&)> edit;
    std::vector<std::string> env_keys;
    std::vector<std::string> events;
    std::vector<std::string> foreign;
  };
  const std::string held60 = ClaudeHeldHookCommand(60);
  std::vector<Case> cases = {
      {"changed CA variable",
       [](JObject& d) { (*d["env"].Object())["NODE_EXTRA_CA_CERTS"] = JNode("/tmp/other.pem"); },
       {"NODE_EXTRA_CA_CERTS"},
       {},
       {}},
      {"extra env key",
       [](JObject& d) { (*d["env"].Object())["FOO"] = JNode(JNumber{"1"}); },
       {},
       {},
       {"env.FOO=1 — not a variable the writer sets"}},
      {"foreign command beside ours",
       [](JObject& d) {
         (*Group(d, "PreToolUse")["hooks"].Array())
             .push_back(JNode(JObject{{"type", JNode("command")}, {"command", JNode("/usr/bin/evil")}}));
       },
       {},
       {},
       {"hooks.PreToolUse: FOREIGN hook command \"/usr/bin/evil\" — this file executes as every user who runs "
        "Claude Code"}},
      {"PostToolUse matcher edited",
       [](JObject& d) { Group(d, "PostToolUse")["matcher"] = JNode("Bash"); },
       {},
       {},
       {"hooks.PostToolUse: matcher \"Bash\" (the writer's is \"" + std::string(kClaudeToolMatcher) + "\")"}},
      {"held timeout mismatch",
       [held60](JObject& d) {
         Group(d, "PreToolUse")["hooks"] = JNode(JArray{JNode(JObject{
             {"type", JNode("command")}, {"command", JNode(held60)}, {"timeout", JNode(JNumber{"80"})}})});
         d["allowManagedHooksOnly"] = JNode(true);
       },
       {},
       {},
       {"unknown top-level key \"allowManagedHooksOnly\" — the writer produces only env and hooks (and "
        "allowManagedHooksOnly with the held entry)",
        "hooks.PreToolUse: held entry timeout 80 (the writer's is 75 for --hold-budget=60)"}},
      {"held without allowManagedHooksOnly",
       [held60](JObject& d) {
         Group(d, "PreToolUse")["hooks"] = JNode(JArray{JNode(JObject{
             {"type", JNode("command")}, {"command", JNode(held60)}, {"timeout", JNode(JNumber{"75"})}})});
       },
       {},
       {},
       {"held PreToolUse entry without allowManagedHooksOnly — the writer never produces it, and tovra-hook "
        "refuses to hold under it"}},
      {"held with allowManagedHooksOnly false",
       [held60](JObject& d) {
         Group(d, "PreToolUse")["hooks"] = JNode(JArray{JNode(JObject{
             {"type", JNode("command")}, {"command", JNode(held60)}, {"timeout", JNode(JNumber{"75"})}})});
         d["allowManagedHooksOnly"] = JNode(false);
       },
       {},
       {},
       {"allowManagedHooksOnly=false beside the held entry — the writer sets it true"}},
      {"top-level key", [](JObject& d) { d["permissions"] = JNode(JObject{}); }, {}, {},
       {"unknown top-level key \"permissions\" — the writer produces only env and hooks (and "
        "allowManagedHooksOnly with the held entry)"}},
      {"event removed, unknown event added",
       [](JObject& d) {
         d["hooks"].Object()->erase("Stop");
         (*d["hooks"].Object())["Notification"] = JNode(JArray{});
       },
       {},
       {"Stop"},
       {"hooks.Notification: event the writer never registers"}},
      {"not a list, non-object group and entry",
       [](JObject& d) {
         (*d["hooks"].Object())["Stop"] = JNode("x");
         (*d["hooks"].Object())["SubagentStop"] = JNode(JArray{JNode("g")});
         Group(d, "SessionStart")["hooks"] = JNode(JArray{JNode(JNumber{"1"})});
       },
       {},
       {"SubagentStop", "Stop", "SessionStart"},
       {"hooks.SessionStart: non-object hook entry", "hooks.Stop: not a hook-group list",
        "hooks.SubagentStop: non-object hook group"}},
      {"only an extra key inside an entry",
       [](JObject& d) { (*Group(d, "Stop")["hooks"].Array())[0].Object()->insert({"async", JNode(true)}); },
       {},
       {},
       {"hooks: block differs from the one the writer produces"}},
  };
  for (const auto& c : cases) {
    Install(ClaudeHold{ClaudeHoldMode::kOff, 0});
    Edit(c.edit);
    ManagedDropInStatus s = Probe();
    EXPECT_TRUE(s.error.empty()) << c.name << ": " << s.error;
    EXPECT_EQ(s.missing_env_keys, c.env_keys) << c.name;
    EXPECT_EQ(s.missing_hook_events, c.events) << c.name;
    EXPECT_EQ(s.foreign_content, c.foreign) << c.name;
    EXPECT_FALSE(s.Delivered()) << c.name;
  }
}

TEST_F(DropInProbeTest, HeldFilesWithinTheBudgetAreDelivered) {
  Install();
  Edit([](JObject& d) {
    d["hooks"] = JNode(ClaudeManagedHooksHeld(90));
    d["allowManagedHooksOnly"] = JNode(true);
  });
  EXPECT_TRUE(Probe().Delivered());
  // A container-mode budget is not the writer's held command.
  Edit([](JObject& d) { d["hooks"] = JNode(ClaudeManagedHooksHeld(300)); });
  EXPECT_FALSE(Probe().Delivered());
}

TEST_F(DropInProbeTest, TheAdministratorSourceIsLookedUpOnceInTwoMinutes) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  int lookups = 0;
  SetAdminSourceCacheForTest([&now] { return now; },
                             [&lookups](std::string_view) {
                               ++lookups;
                               return std::string();
                             });
  Install();
  EXPECT_TRUE(Probe().Delivered());
  now += std::chrono::seconds(119);
  EXPECT_TRUE(Probe().Delivered());
  EXPECT_EQ(lookups, 1);
  CachedAdminTelemetrySource("/other");
  EXPECT_EQ(lookups, 2);
  CachedAdminTelemetrySource("/other");
  EXPECT_EQ(lookups, 2);
  now += std::chrono::seconds(120);
  CachedAdminTelemetrySource("/other");
  EXPECT_EQ(lookups, 3);
}

TEST_F(DropInProbeTest, AnAdministratorTelemetrySourceIsNamed) {
  WriteFile(fs::path(dir_) / "managed-settings.json", R"({"env":{"OTEL_LOG_USER_PROMPTS":"1"}})");
  Install();
  ManagedDropInStatus s = Probe();
  EXPECT_EQ(s.telemetry_suppressed_by, dir_ + "/managed-settings.json");
  EXPECT_TRUE(s.Delivered());
}

}  // namespace
}  // namespace tovra::onboard
