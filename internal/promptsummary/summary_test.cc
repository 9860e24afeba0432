#include "internal/promptsummary/summary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/promptsummary/analyse.h"

namespace tovra::promptsummary {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

Input Shell(std::string cmd) {
  Input in;
  in.tool = "Bash";
  in.command = std::move(cmd);
  in.is_shell = true;
  in.agent_label = "Claude Code";
  in.rule_id = "acme.ask-shell";
  return in;
}

TEST(Build, OneProgramIsExact) {
  const auto s = Build(Shell("ls /tmp"), nullptr);
  EXPECT_EQ(s.command, "ls /tmp");
  EXPECT_EQ(s.binary, "ls");
  EXPECT_EQ(s.program, "ls");
  EXPECT_EQ(s.more_commands, 0);
  EXPECT_TRUE(s.command_whole);
  EXPECT_TRUE(s.exact);
  EXPECT_EQ(s.rule, "acme.ask-shell");
  EXPECT_EQ(s.reason, "matched rule Ask shell");
  EXPECT_EQ(s.line, "ls /tmp");
}

TEST(Build, CommandChoiceAndCounts) {
  auto s = Build(Shell("cd src && make all"), nullptr);
  EXPECT_EQ(s.command, "cd src");
  EXPECT_EQ(s.more_commands, 1);
  EXPECT_FALSE(s.command_whole);
  EXPECT_FALSE(s.exact);

  auto in = Shell("ls a; rm -rf build; echo done");
  in.needle_kind = "command_contains";
  in.needle_pattern = "RM -RF";
  s = Build(in, nullptr);
  EXPECT_EQ(s.command, "rm -rf build");
  EXPECT_EQ(s.binary, "rm");
  EXPECT_EQ(s.reason, "contains \"RM -RF\"");
  EXPECT_EQ(s.match, "command_contains:RM -RF");
  EXPECT_EQ(s.line, "contains \"RM -RF\" \u00B7 rm -rf build");

  s = Build(Shell("a b c d e f g h"), nullptr);
  EXPECT_EQ(s.command, "a b c d e f");
  EXPECT_FALSE(s.command_whole);
  EXPECT_FALSE(s.exact);
}

TEST(Build, VariableProgramResolution) {
  auto s = Build(Shell("T=/usr/bin/terraform; \"$T\" apply"), nullptr);
  EXPECT_EQ(s.resolved, "/usr/bin/terraform");
  EXPECT_FALSE(s.program_dynamic);
  for (const std::string cmd : {"T=/usr/bin/terraform; T=/bin/ls; \"$T\" apply",
                                "T=/usr/bin/terraform; read T; \"$T\" apply",
                                "T=/usr/bin/terraform; echo ${T:-x}; \"$T\" apply",
                                "T=\"/usr/bin/my tool\"; $T apply"}) {
    auto in = Shell(cmd);
    in.needle_kind = "command_contains";
    in.needle_pattern = "apply";  // chooses the command that runs $T
    s = Build(in, nullptr);
    EXPECT_TRUE(s.resolved.empty()) << cmd;
    EXPECT_TRUE(s.program_dynamic) << cmd;
  }
}

TEST(Build, OpaqueHoldReasonAndTools) {
  auto in = Shell("ls");
  in.opaque = {"made_up", "cap"};
  EXPECT_THAT(Build(in, nullptr).opaque, ElementsAre("cap"));

  in = Shell("ls");
  in.needle_kind = "tool";
  in.needle_pattern = "Bash";
  EXPECT_EQ(Build(in, nullptr).reason, "tool Bash");

  in = Shell("rm \"$X\"");
  in.hold_matched_on = {{"command_words:dyn", "tool"}};
  auto s = Build(in, nullptr);
  EXPECT_EQ(s.hold_reason_class, "escalation_only");
  EXPECT_THAT(s.dyn_arg_programs, ElementsAre("rm"));
  in.hold_matched_on = {{"command_words:dyn", "exec_binary:rm"}};
  EXPECT_EQ(Build(in, nullptr).hold_reason_class, "literal");
  EXPECT_EQ(ClassifyHoldReason({}), "");

  // Every holding finding matched on the script file and the card did not:
  // the holding list stays whole.
  in.matched_on = {"command_words:x"};
  in.hold_matched_on = {{"script_file:command_words"}};
  EXPECT_EQ(Build(in, nullptr).hold_reason_class, "literal");

  Input tool;
  tool.tool = "RunTerminal";
  tool.command = "ls";
  tool.is_shell = true;
  tool.other_keys = {"cwd", "timeout"};
  s = Build(tool, nullptr);
  EXPECT_EQ(s.line, "RunTerminal \u00B7 + cwd, timeout \u00B7 ls");
  EXPECT_FALSE(s.exact);
  EXPECT_EQ(s.agent, "Unidentified agent");

  EXPECT_EQ(Build(Shell("C:\\tools\\x.exe a"), nullptr).binary, "C:toolsx.exe");
}

TEST(ShortProgram, Table) {
  EXPECT_EQ(ShortProgram("/a/b", 64), "/a/b");
  EXPECT_EQ(ShortProgram("noslash-but-very-long-name", 5), "noslash-but-very-long-name");
  EXPECT_EQ(ShortProgram("/opt/vendor/tools/long/deep/path/bin/terraform", 30), "/opt/\u2026/deep/path/bin/terraform");
  EXPECT_EQ(ShortProgram("/opt/aaaaaaaaaa/terraform-provider-xyz", 20), "\u2026/terraform-provider-xyz");
}

}  // namespace
}  // namespace tovra::promptsummary
