#include "internal/approval/prompt/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovra::approval::prompt {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ShellCommandOf, Table) {
  struct Case {
    std::string input, command;
    std::vector<std::string> others;
    bool found;
  };
  const std::vector<Case> cases = {
      {R"({"command":["git","commit","-m","fix it"]})", "git commit -m 'fix it'", {}, true},
      {R"({"cmd":"ls -la","timeout":5,"description":"list"})", "ls -la", {"description", "timeout"}, true},
      {R"({"command":"","cmd":"pwd"})", "pwd", {"command"}, true},
      {R"({"command":[1,"x"]})", "", {}, false},
      {R"({"command":null,"cmd":[]})", "", {}, false},
      {R"(["ls"])", "", {}, false},
      {R"({"path":"x"})", "", {}, false},
  };
  for (const auto& c : cases) {
    const auto got = ShellCommandOf(c.input);
    EXPECT_EQ(got.found, c.found) << c.input;
    EXPECT_EQ(got.command, c.command) << c.input;
    EXPECT_EQ(got.other_keys, c.others) << c.input;
  }
}

TEST(PromptShellQuote, Table) {
  EXPECT_EQ(PromptShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(PromptShellQuote(""), "''");
  EXPECT_EQ(PromptShellQuote("a-Z_0.9/x=y:z,w@v%u+t"), "a-Z_0.9/x=y:z,w@v%u+t");
  for (const char* w : {"a b", "$HOME", "caf\u00e9"}) EXPECT_EQ(PromptShellQuote(w).front(), '\'') << w;
}

TEST(PromptInput, ToolsOtherThanBash) {
  View v;
  v.req.digest_input.tool = "run_terminal";
  v.req.digest_input.tool_input = R"({"cmd":"ls -la","timeout":5,"description":"list"})";
  auto in = PromptInput("run_terminal {...}", v);
  EXPECT_TRUE(in.is_shell);
  EXPECT_EQ(in.command, "ls -la");
  EXPECT_THAT(in.other_keys, ElementsAre("description", "timeout"));
  EXPECT_TRUE(in.unknown_shell_tool);

  v.req.digest_input.tool = "exec_command";
  v.req.digest_input.tool_input = R"({"command":["git","commit","-m","fix it"]})";
  in = PromptInput("x", v);
  EXPECT_EQ(in.command, "git commit -m 'fix it'");
  EXPECT_FALSE(in.unknown_shell_tool);
  EXPECT_THAT(in.other_keys, IsEmpty());

  v.req.digest_input.tool = "Write";
  v.req.digest_input.tool_input = R"({"file_path":"/x"})";
  in = PromptInput("Write /x", v);
  EXPECT_FALSE(in.is_shell);
  EXPECT_EQ(in.command, "Write /x");

  v.req.digest_input.tool = "Bash";
  in = PromptInput("rm -rf /", v);
  EXPECT_TRUE(in.is_shell);
  EXPECT_EQ(in.command, "rm -rf /");
}

TEST(ApprovalPromptContext, FromEventAndFinding) {
  hookwire::Event e;
  e.platform = "claude-code";
  e.hook_tiered = true;
  e.shell_opaque = {"cap"};
  e.transcript_path = "/t.jsonl";
  cloud::EnforcementResult r;
  r.policy_name = "Org policy";
  r.policy_id = "p1";
  r.matched_on = {"command_words:rm"};
  auto sr = std::make_shared<cloud::ScriptReadResult>();
  sr->applied = true;
  sr->rel_path = "deploy.sh";
  sr->line = 3;
  sr->masked_command = "rm -rf x";
  sr->sha256 = "0123456789abcdef";
  sr->reason = "read";
  r.script_read = sr;
  auto c = ApprovalPromptContext(e, r);
  EXPECT_EQ(c.agent_label, "Claude Code");
  EXPECT_EQ(c.rule_title, "Org policy");
  EXPECT_EQ(c.agent_tier, "verified");
  EXPECT_THAT(c.opaque, ElementsAre("cap"));
  ASSERT_TRUE(c.script_read);
  EXPECT_EQ(c.script_read->sha256_prefix, "0123456789ab");

  r.policy_id = "policy-pack";
  sr->sha256 = "0123456789a";  // 11 characters
  e.platform.clear();
  e.hook_tiered = false;
  c = ApprovalPromptContext(e, r);
  EXPECT_EQ(c.rule_title, "");
  EXPECT_EQ(c.agent_label, "");
  EXPECT_EQ(c.agent_tier, "claimed");
  EXPECT_EQ(c.script_read->sha256_prefix, "");

  e.platform = "no-such-agent";
  EXPECT_EQ(ApprovalPromptContext(e, r).agent_label, "no-such-agent");
  sr->applied = false;
  EXPECT_FALSE(ApprovalPromptContext(e, r).script_read);  // reason "read", not applied
  sr->reason = "budget_at_judge";
  c = ApprovalPromptContext(e, r);
  ASSERT_TRUE(c.script_read);
  EXPECT_EQ(c.script_read->reason, "budget_at_judge");
  EXPECT_EQ(c.script_read->masked_words, "");
}

}  // namespace
}  // namespace tovra::approval::prompt
