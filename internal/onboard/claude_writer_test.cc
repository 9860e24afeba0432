#include "internal/onboard/claude_writer.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/footprint/inventory.h"
#include "internal/footprint/record.h"
#include "internal/footprint/revert.h"
#include "internal/onboard/claude_paths.h"
#include "internal/onboard/cursor_writer.h"
#include "internal/paths/paths.h"
#include "internal/testutil/temp_env.h"

namespace tovra::onboard {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::TempEnv;
using testutil::WriteFile;

class ClaudeWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::ResetCacheForTest();
    // The hook program where the entries name it: the writers write none
    // for a program that is not there.
    WriteFile(paths::TovraHookBinary(), "#!/bin/sh\n");
  }
  void TearDown() override { paths::ResetCacheForTest(); }

  JObject Parse(const std::string& bytes) {
    auto obj = ParseSettingsObject(bytes);
    EXPECT_TRUE(obj.has_value());
    return obj ? *obj : JObject{};
  }
  // The groups of one event of a merged file.
  JArray Groups(const std::string& bytes, const std::string& event) {
    JObject s = Parse(bytes);
    const JObject* hooks = s["hooks"].Object();
    if (hooks == nullptr || !hooks->contains(event)) return {};
    const JArray* a = hooks->at(event).Array();
    return a ? *a : JArray{};
  }

  TempEnv env_;
};

// A user's settings as Claude Code keeps them: their own Bash hook and env keys.
const char* kUserSettings = R"js({
  "model": "opus",
  "env": {"MY_TOKEN_FILE": "/home/u/.tok", "BIG": 9007199254740993},
  "permissions": {"allow": ["Bash(ls:*)"]},
  "hooks": {
    "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "/usr/local/bin/audit-bash"}]}]
  }
})js";

TEST_F(ClaudeWriterTest, Merges) {
  const std::string hook = ClaudeHookCommand();
  struct Case {
    std::string name;
    std::string in;
    std::function<void(const std::string& out)> check;
  };
  const std::vector<Case> cases = {
      {"user's group kept ahead of ours", kUserSettings,
       [&](const std::string& out) {
         JArray pre = Groups(out, "PreToolUse");
         ASSERT_EQ(pre.size(), 2u);
         EXPECT_EQ(TextOf(*pre[0].Object(), "matcher"), "Bash");
         EXPECT_EQ(TextOf(*pre[1].Object(), "matcher"), kClaudeToolMatcher);
         const JArray& ours = *pre[1].Object()->at("hooks").Array();
         EXPECT_EQ(TextOf(*ours[0].Object(), "command"), hook);
         EXPECT_FALSE(ours[0].Object()->contains("timeout"));
         JObject s = Parse(out);
         EXPECT_EQ(TextOf(*s["env"].Object(), "MY_TOKEN_FILE"), "/home/u/.tok");
         EXPECT_EQ(TextOf(*s["env"].Object(), "NODE_EXTRA_CA_CERTS"), ClaudeUserCAPath());
         // No telemetry where the OTLP lane is not supported.
         EXPECT_FALSE(s["env"].Object()->contains("OTEL_EXPORTER_OTLP_ENDPOINT"));
         EXPECT_NE(out.find("\"BIG\": 9007199254740993"), std::string::npos);
         EXPECT_EQ(TextOf(s, "model"), "opus");
         for (const auto& [event, matcher] : ClaudeHookRegistrations()) {
           EXPECT_FALSE(Groups(out, std::string(event)).empty()) << event;
         }
       }},
      {"stale entry gains --enforce, matcher converges, timeout stays",
       R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"tovra-hook --claude","timeout":30}]}]}})",
       [&](const std::string& out) {
         JArray pre = Groups(out, "PreToolUse");
         ASSERT_EQ(pre.size(), 1u);
         EXPECT_EQ(TextOf(*pre[0].Object(), "matcher"), kClaudeToolMatcher);
         const JObject& e = *pre[0].Object()->at("hooks").Array()->at(0).Object();
         EXPECT_EQ(TextOf(e, "command"), "tovra-hook --claude --enforce");
         EXPECT_EQ(e.at("timeout"), JNode(JNumber{"30"}));
       }},
      {"our own UserPromptSubmit group loses its matcher",
       R"({"hooks":{"UserPromptSubmit":[{"matcher":"x","hooks":[{"type":"command","command":"tovra-hook --claude --enforce"}]}]}})",
       [&](const std::string& out) {
         JArray g = Groups(out, "UserPromptSubmit");
         ASSERT_EQ(g.size(), 1u);
         EXPECT_FALSE(g[0].Object()->contains("matcher"));
       }},
      {"a redirected entry is left as it is",
       R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"tovra-hook --claude --enforce > /dev/null"}]}]}})",
       [&](const std::string& out) {
         JArray pre = Groups(out, "PreToolUse");
         ASSERT_EQ(pre.size(), 1u);
         EXPECT_EQ(TextOf(*pre[0].Object()->at("hooks").Array()->at(0).Object(), "command"),
                   "tovra-hook --claude --enforce > /dev/null");
         LaneCoverage lanes = ClaudeCoverage(out);
         EXPECT_TRUE(lanes.hook);
         EXPECT_FALSE(lanes.hook_enforceable);
       }},
      {"hooks given as a list", R"({"hooks":[1,2]})",
       [&](const std::string& out) {
         JObject s = Parse(out);
         ASSERT_TRUE(s["hooks"].IsObject());
         EXPECT_EQ(s["hooks"].Object()->size(), 8u);
       }},
      {"another CA path is overwritten", R"({"env":{"NODE_EXTRA_CA_CERTS":"/etc/corp.pem"}})",
       [&](const std::string& out) {
         EXPECT_EQ(TextOf(*Parse(out)["env"].Object(), "NODE_EXTRA_CA_CERTS"), ClaudeUserCAPath());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = MergeClaudeSettings(c.in, "http://127.0.0.1:4317");
    ASSERT_TRUE(merged.has_value()) << merged.error().Text();
    EXPECT_TRUE(merged->changed);
    c.check(merged->bytes);
    // A second run writes nothing.
    auto again = MergeClaudeSettings(merged->bytes, "http://127.0.0.1:4317");
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->changed);
    EXPECT_EQ(again->bytes, merged->bytes);
  }
}

TEST_F(ClaudeWriterTest, OnboardResults) {
  std::string home = env_.Path("home/u").string();
  // Not installed.
  OnboardResult none = OnboardClaude(home, "http://127.0.0.1:4317", false);
  EXPECT_FALSE(none.detected);
  EXPECT_FALSE(fs::exists(home + "/.claude/settings.json"));

  fs::path settings = env_.Path("home/u/.claude/settings.json");
  // An empty file and one with comments: FAILED, nothing written.
  for (const std::string bad : {std::string(""), std::string("{// x\n}")}) {
    WriteFile(settings, bad);
    OnboardResult r = OnboardClaude(home, "http://127.0.0.1:4317", false);
    EXPECT_TRUE(r.detected);
    EXPECT_TRUE(r.failed);
    EXPECT_TRUE(r.note.starts_with("parse error: ")) << r.note;
    EXPECT_EQ(r.lanes.hook_events_missing.size(), 8u);
    EXPECT_FALSE(r.lanes.unreadable.empty());
    EXPECT_EQ(ReadFile(settings), bad);
    EXPECT_EQ(std::distance(fs::directory_iterator(settings.parent_path()), fs::directory_iterator{}), 1);
    EXPECT_FALSE(fs::exists(env_.Path("home/u/.tovra")));
  }

  WriteFile(settings, kUserSettings);
  OnboardResult dry = OnboardClaude(home, "http://127.0.0.1:4317", true);
  EXPECT_TRUE(dry.changed);
  EXPECT_EQ(ReadFile(settings), kUserSettings);
  EXPECT_FALSE(dry.lanes.hook);

  OnboardResult r = OnboardClaude(home, "http://127.0.0.1:4317", false);
  EXPECT_TRUE(r.changed) << r.note;
  EXPECT_FALSE(r.failed) << r.note;
  EXPECT_EQ(r.note,
            "CA trust env + tovra-hook tool events; OTLP export not configured: the daemon cannot identify an OTLP "
            "sender on this OS and refuses every one");
  EXPECT_TRUE(r.lanes.hook);
  EXPECT_TRUE(r.lanes.hook_enforceable);
  EXPECT_TRUE(r.lanes.trust);
  EXPECT_TRUE(r.lanes.hook_events_missing.empty());
  EXPECT_TRUE(r.lanes.Covers(ExpectedLanes().at("claude-code")));
  auto fp = footprint::Load(footprint::UserStatePath(home));
  ASSERT_TRUE(fp.has_value());
  EXPECT_EQ(fp->entries.size(), 8u);

  OnboardResult second = OnboardClaude(home, "http://127.0.0.1:4317", false);
  EXPECT_FALSE(second.changed);
  EXPECT_FALSE(second.failed);

  // Over 8 MiB: a read error.
  WriteFile(settings, std::string(8 * 1024 * 1024 + 1, ' '));
  OnboardResult big = OnboardClaude(home, "http://127.0.0.1:4317", false);
  EXPECT_TRUE(big.failed);
  EXPECT_TRUE(big.note.starts_with("read error: ")) << big.note;
}

// Onboarding then reverting gives the user's own values back and removes
// every entry this build wrote.
TEST_F(ClaudeWriterTest, OnboardThenRevert) {
  std::string home = env_.Path("home/u").string();
  fs::path settings = env_.Path("home/u/.claude/settings.json");
  WriteFile(settings, R"({"env":{"NODE_EXTRA_CA_CERTS":"/etc/corp.pem","KEEP":"x"},"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"/usr/bin/audit"}]}]}})");
  ASSERT_TRUE(OnboardClaude(home, "http://127.0.0.1:4317", false).changed);
  // A second run must not record this build's own CA path as the user's.
  auto again = MergeClaudeSettings(ReadFile(settings), "http://127.0.0.1:4317");
  ASSERT_TRUE(again.has_value());

  auto rec = footprint::LoadForHome(home);
  ASSERT_TRUE(rec.has_value());
  auto outs = footprint::RevertHarnessConfig(home, &*rec, "u", footprint::HarnessConfigs()[0]);
  for (const auto& o : outs) EXPECT_NE(o.action, footprint::kActionFailed) << o.String();
  auto back = ParseSettingsObject(ReadFile(settings));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(TextOf(*(*back)["env"].Object(), "NODE_EXTRA_CA_CERTS"), "/etc/corp.pem");
  EXPECT_EQ(TextOf(*(*back)["env"].Object(), "KEEP"), "x");
  EXPECT_EQ(ReadFile(settings).find("tovra-hook"), std::string::npos) << ReadFile(settings);
  EXPECT_NE(ReadFile(settings).find("/usr/bin/audit"), std::string::npos);
}

// An entry written before, naming the program unquoted, is recognised (no
// second group is appended) and takes the single-quoted path in place.
TEST_F(ClaudeWriterTest, EntryWrittenBeforeIsRequotedInPlace) {
  const std::string legacy = LegacyClaudeHookCommand();
  ASSERT_NE(legacy, ClaudeHookCommand());
  std::string hooks;
  for (const auto& [event, matcher] : ClaudeHookRegistrations()) {
    hooks += (hooks.empty() ? "" : ",") + std::string("\"") + std::string(event) + "\":[{" +
             (matcher.empty() ? "" : "\"matcher\":\"" + std::string(matcher) + "\",") +
             "\"hooks\":[{\"type\":\"command\",\"command\":\"" + legacy + " --hold-budget=60\"}]}]";
  }
  auto merged = MergeClaudeSettings("{\"hooks\":{" + hooks + "}}", "http://127.0.0.1:4317");
  ASSERT_TRUE(merged.has_value());
  EXPECT_TRUE(merged->changed);
  JObject s = Parse(merged->bytes);
  for (const auto& [event, matcher] : ClaudeHookRegistrations()) {
    const JArray& groups = *s["hooks"].Object()->at(std::string(event)).Array();
    ASSERT_EQ(groups.size(), 1u) << event;
    EXPECT_EQ(TextOf(*groups[0].Object()->at("hooks").Array()->at(0).Object(), "command"),
              ClaudeHookCommand() + " --hold-budget=60")
        << event;
  }
}

// With the hook program missing, neither Claude Code's nor Cursor's writer
// writes an entry that names it: nothing is written and the agent stays
// unguarded.
TEST_F(ClaudeWriterTest, NoEntryForAMissingHookProgram) {
  fs::remove(paths::TovraHookBinary());
  const std::string home = env_.Path("home/u").string();
  fs::path claude = env_.Path("home/u/.claude/settings.json");
  fs::path cursor = env_.Path("home/u/.cursor/hooks.json");
  WriteFile(claude, kUserSettings);
  WriteFile(cursor, R"({"hooks":{}})");
  const std::string want = "the hook program is not installed at " + paths::TovraHookBinary() + ", nothing written";
  for (bool dry : {true, false}) {
    for (const OnboardResult& r : {OnboardClaude(home, "http://127.0.0.1:4317", dry), OnboardCursor(home, dry)}) {
      EXPECT_TRUE(r.detected) << r.harness;
      EXPECT_TRUE(r.failed) << r.harness;
      EXPECT_FALSE(r.changed) << r.harness;
      EXPECT_EQ(r.note, want) << r.harness;
      EXPECT_FALSE(r.lanes.hook) << r.harness;
      EXPECT_FALSE(r.lanes.Covers(ExpectedLanes().at(r.harness))) << r.harness;
    }
  }
  EXPECT_EQ(ReadFile(claude), kUserSettings);
  EXPECT_EQ(ReadFile(cursor), R"({"hooks":{}})");
  EXPECT_EQ(std::distance(fs::directory_iterator(claude.parent_path()), fs::directory_iterator{}), 1);
  EXPECT_FALSE(fs::exists(env_.Path("home/u/.tovra")));
}

}  // namespace
}  // namespace tovra::onboard
