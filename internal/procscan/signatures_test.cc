#include "internal/procscan/signatures.h"

#include <string>

#include <gtest/gtest.h>

namespace tovra::procscan {
namespace {

TEST(AgentSignaturesTest, TableShape) {
  const auto rows = AgentSignatures();
  ASSERT_EQ(rows.size(), 33u);
  EXPECT_EQ(rows.front().platform, "claude-code");
  EXPECT_EQ(rows[16].platform, "gemini-cli");
  ASSERT_TRUE(rows[16].script.has_value());
  EXPECT_EQ(rows[16].script->package, "@google/gemini-cli");
  EXPECT_EQ(rows.back().platform, "qoder");
  int with_script = 0;
  for (const auto& r : rows) with_script += r.script ? 1 : 0;
  EXPECT_EQ(with_script, 1);
}

TEST(MatchProcessFullTest, Cases) {
  struct Case {
    const char* name;
    const char* path;
    const char* signing;
    const char* team;
    const char* want;  // "" = no match
  };
  const Case cases[] = {
      {"Claude", "/opt/unrelated/bin/Claude", "", "", "claude-desktop"},
      {"claude", "/opt/unrelated/bin/x", "", "", "claude-code"},
      {"CLAUDE-CODE", "", "", "", "claude-code"},
      {"CLAUDE", "", "", "", "claude-code"},  // no exact match: the earliest row in any case
      {"claude helper", "", "", "", "claude-desktop"},
      // A path match in a later row beats a name match in an earlier one.
      {"claude", "/usr/local/bin/codex", "", "", "codex"},
      {"x", "/usr/local/codex/bin", "", "", "codex"},
      {"x", "/usr/local/codexa", "", "", ""},
      {"x", "/usr/local/codex_1", "", "", ""},
      {"x", "/usr/local/codex9", "", "", ""},
      {"x", "/home/u/.npm/share/claude/versions/1", "", "", "claude-code"},
      {"x", "/opt/mycline", "", "", "cline"},
      {"", "", "", "", ""},
      {"", "", "", "UBF8T346G9", ""},
      {"", "", "", "Q6L2SF6YDW", "claude-code"},
      {"", "", "com.github.CopilotForXcode", "", "copilot"},
      {"", "", "com.anthropic.claudefordesktop.helper", "", "claude-desktop"},
      {"", "", "", "EQHXZ8M8AV", ""},
      {"qwen", "/usr/bin/qwen", "", "", "qwen-code"},
  };
  for (const Case& c : cases) {
    auto got = MatchProcessFull(c.name, c.path, c.signing, c.team);
    EXPECT_EQ(got.value_or(""), c.want) << c.name << " " << c.path << " " << c.signing << " " << c.team;
  }
  EXPECT_EQ(MatchProcess("gemini", "").value_or(""), "gemini-cli");
}

TEST(PathPatternMatchesTest, TrailingBoundary) {
  EXPECT_TRUE(PathPatternMatches("/a/codex", "/codex"));
  EXPECT_TRUE(PathPatternMatches("/a/codexx/b/codex/", "/codex"));  // second occurrence counts
  EXPECT_FALSE(PathPatternMatches("/a/codexx", "/codex"));
  EXPECT_TRUE(PathPatternMatches("/x/share/claude/y", "/share/claude/"));
  EXPECT_FALSE(PathPatternMatches("/x", ""));
  EXPECT_FALSE(PathPatternMatches("/a/Codex", "/codex"));
}

TEST(SigningIdentityForTest, FirstRowOfThePlatform) {
  SigningIdentity c = SigningIdentityFor("claude-desktop");
  EXPECT_EQ(c.team_id, "Q6L2SF6YDW");
  EXPECT_EQ(c.signing_id, "com.anthropic.claudefordesktop");
  SigningIdentity g = SigningIdentityFor("gemini-cli");
  EXPECT_EQ(g.team_id, "");
  EXPECT_EQ(g.signing_id, "");
  EXPECT_EQ(SigningIdentityFor("nope").team_id, "");
}

TEST(IsScriptInterpreterTest, ExactNode) {
  EXPECT_TRUE(IsScriptInterpreter("node"));
  EXPECT_FALSE(IsScriptInterpreter("Node"));
  EXPECT_FALSE(IsScriptInterpreter("nodejs"));
}

}  // namespace
}  // namespace tovra::procscan
