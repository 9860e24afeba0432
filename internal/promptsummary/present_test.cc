#include "internal/promptsummary/present.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/promptsummary/punycode.h"

namespace tovra::promptsummary {
namespace {

using ::testing::HasSubstr;

PresentInput Base() {
  PresentInput in;
  in.tool = "Bash";
  in.is_shell = true;
  in.harness = "claude-code";
  in.agent_label = "Claude Code";
  in.agent_tier = "verified";
  in.hold = true;
  in.cwd = "/home/dev/proj";
  in.session = "s1";
  in.group_salt = std::string(32, 'k');
  in.rule_id = "acme.ask-shell";
  in.loc_offset = std::chrono::seconds(0);
  return in;
}

Presentation ShellPrompt(const std::string& cmd, PresentInput in = Base()) {
  in.command = cmd;
  Input s;
  s.tool = in.tool;
  s.command = cmd;
  s.is_shell = true;
  s.agent_label = in.agent_label;
  s.rule_id = in.rule_id;
  s.needle_kind = in.needle_kind;
  s.needle_pattern = in.needle_pattern;
  s.cwd = in.cwd;
  return Present(Build(s, nullptr), in);
}

TEST(Present, AgentForms) {
  auto in = Base();
  in.agent_label = " ";
  auto p = ShellPrompt("ls", in);
  EXPECT_EQ(p.agent.tier, "unidentified");
  EXPECT_EQ(p.agent.display, "An unidentified agent");
  EXPECT_EQ(p.urgency, "high");
  in = Base();
  in.agent_tier = "claimed";
  p = ShellPrompt("ls", in);
  EXPECT_EQ(p.agent.display, "An agent identifying as Claude Code");
  EXPECT_EQ(p.agent.display_mid, "an agent identifying as Claude Code");
  EXPECT_EQ(p.agent.label, "Claude Code (unverified)");
}

TEST(Present, ShellTitlesAndToast) {
  auto p = ShellPrompt("ls /tmp");
  EXPECT_EQ(p.title, "Claude Code wants to run ls");
  EXPECT_TRUE(p.allow_on_toast);
  EXPECT_EQ(p.auth_reason, "allow Claude Code to run ls /tmp in /home/dev/proj");
  EXPECT_EQ(p.group.label, "Claude Code \u00B7 proj");
  p = ShellPrompt("a; b; c; d");
  EXPECT_EQ(p.title, "Claude Code wants to run 4 commands, starting with a");
  EXPECT_EQ(p.not_shown, "3 more commands not shown. Review before allowing.");
  EXPECT_FALSE(p.allow_on_toast);
  {
    Input s{.tool = "Bash", .command = "eval \"$z\"", .is_shell = true, .agent_label = "Claude Code"};
    s.opaque = {"alias_defined"};
    auto in = Base();
    in.command = s.command;
    p = Present(Build(s, nullptr), in);
  }
  EXPECT_EQ(p.title, "Claude Code wants to run a command Tovra can't fully read");
  EXPECT_EQ(p.not_shown,
            "Contains an alias definition, eval of text built at run time. Review the full command before allowing.");
  auto in = Base();
  in.retry = true;
  p = ShellPrompt("ls", in);
  EXPECT_EQ(p.title, "Claude Code tried to run ls");
  EXPECT_EQ(p.relevance, 0.45);
  EXPECT_EQ(p.urgency, "normal");
  EXPECT_EQ(p.retry_note, "Tovra blocked this. Allow lets Claude Code try once more, then ask it to retry.");
}

TEST(Present, NeedleBeyondTheShownWords) {
  auto in = Base();
  in.needle_kind = "command_contains";
  in.needle_pattern = "secret-flag";
  const auto p = ShellPrompt("tool a b c d e f g secret-flag", in);
  EXPECT_FALSE(p.command.span);
  EXPECT_EQ(p.not_shown, "Matched \u201Csecret-flag\u201D further in the command, past what's shown. Review before allowing.");
  EXPECT_FALSE(p.allow_on_toast);
  EXPECT_EQ(p.why, "Matched \u201Csecret-flag\u201D \u00B7 Rule: Ask shell");
}

TEST(Present, ToolCases) {
  auto in = Base();
  in.is_shell = false;
  in.tool = "Write";
  in.target = "/home/dev/proj/src/main.cc";
  Input s{.tool = "Write", .command = "Write /home/dev/proj/src/main.cc"};
  auto p = Present(Build(s, nullptr), in);
  EXPECT_EQ(p.title, "Claude Code wants to write main.cc");
  EXPECT_EQ(p.command.text, "src/main.cc");
  EXPECT_FALSE(p.allow_on_toast);

  in.tool = "WebSearch";
  in.target = "how to rm";
  in.target_only = true;
  p = Present(Build(Input{.tool = "WebSearch", .command = "how to rm"}, nullptr), in);
  EXPECT_EQ(p.title, "Claude Code wants to search the web");
  EXPECT_THAT(p.auth_reason, HasSubstr("search the web for how to rm"));

  in.tool = "mcp__github__create_issue";
  in.target.clear();
  in.tool_input = R"({"title":"x"})";
  p = Present(Build(Input{.tool = in.tool, .command = "x"}, nullptr), in);
  EXPECT_EQ(p.title, "Claude Code wants to use GitHub \u203A create_issue");
  EXPECT_EQ(p.command.text, "github \u203A create_issue");
  ASSERT_TRUE(p.enrich);
  EXPECT_EQ(p.enrich->kind, "tool");
}

TEST(Present, WhereDeadlineAndGroupKey) {
  auto in = Base();
  in.cwd = "/home/dev/a-very-long-folder-name/with/many/parts/inside";
  in.expires_at = std::chrono::system_clock::time_point(std::chrono::seconds(3600 * 5 + 60 * 7));
  const auto p = ShellPrompt("ls", in);
  EXPECT_EQ(p.where, "/\u2026/parts/inside");
  EXPECT_EQ(p.detail_cwd, in.cwd);
  EXPECT_FALSE(p.allow_on_toast);
  EXPECT_EQ(p.deadline, "05:07");
  EXPECT_EQ(ShellPrompt("ls", Base()).deadline, "");
  EXPECT_EQ(GroupKey("salt", "h", "s"), GroupKey("salt", "h", "s"));
  EXPECT_NE(GroupKey("salt", "h", "s"), GroupKey("salt2", "h", "s"));
  EXPECT_EQ(GroupKey("salt", "h", "s").size(), 14u);
}

TEST(Present, PathHelpers) {
  EXPECT_EQ(HomeTilde("/home/dev/x", "/home/dev/"), "~/x");
  EXPECT_EQ(HomeTilde("/home/dev", "/home/dev"), "~");
  EXPECT_EQ(HomeTilde("/home/devx", "/home/dev"), "/home/devx");
  EXPECT_EQ(TargetDisplay("/p/./q/../q/f", "/p/q"), "f");
  EXPECT_EQ(ShortTarget("C:\\a\\b\\c\\d", "C:\\a"), "C:\\a\\b\\c\\d");
  EXPECT_EQ(ShortTarget("/a/b/c/d", "/x"), "/\u2026/c/d");
  EXPECT_EQ(HostOf("https://user@API.Example.com:443/x?y"), "api.example.com");
  EXPECT_EQ(HostOf("[::1]:80"), "[::1]");
}

TEST(Punycode, RFCSamples) {
  EXPECT_EQ(PunycodeEncode("\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587"), "ihqwcrb4cv8a8dqg056pqjye");
  EXPECT_EQ(PunycodeEncode("3\u5E74B\u7D44\u91D1\u516B\u5148\u751F"), "3B-ww4c5e180e575a65lsy2b");
  EXPECT_EQ(PunycodeEncode("b\u00FCcher"), "bcher-kva");
  EXPECT_EQ(DisplayHost(" m\u00FCnchen.de. "), "xn--mnchen-3ya.de");
  EXPECT_EQ(DisplayHost("example.com"), "example.com");
  // Invalid UTF-8 cannot be converted: shown as markers, never as written.
  EXPECT_EQ(DisplayHost("\xff" "a\u00e9.com"), "\\xFFa<U+00E9>.com");
}

TEST(Present, JSONShape) {
  const auto p = ShellPrompt("ls /tmp");
  const std::string j = p.JSON();
  EXPECT_THAT(j, HasSubstr(R"("pv":1,"title":"Claude Code wants to run ls","agent":{"display":"Claude Code")"));
  EXPECT_THAT(j, HasSubstr(R"("command":{"text":"ls /tmp","more":""})"));
  EXPECT_THAT(j, HasSubstr(R"("relevance":0.9)"));
  EXPECT_THAT(j, HasSubstr(R"("enrich":{"v":1,"kind":"shell","steps":[{"text":"ls /tmp","program":"ls"}]})"));
  EXPECT_THAT(j, ::testing::Not(HasSubstr("allow_on_toast")));
}

}  // namespace
}  // namespace tovra::promptsummary
