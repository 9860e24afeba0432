#include "internal/promptsummary/split.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovra::promptsummary {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SplitShell, PipesAndLists) {
  const auto r = SplitShell("ls -la | grep x && echo done");
  ASSERT_EQ(r.cmds.size(), 3u);
  EXPECT_THAT(r.cmds[0].toks, ElementsAre("ls", "-la"));
  EXPECT_TRUE(r.cmds[0].before_pipe);
  EXPECT_THAT(r.cmds[1].toks, ElementsAre("grep", "x"));
  EXPECT_TRUE(r.cmds[1].after_pipe);
  EXPECT_FALSE(r.cmds[1].before_pipe);
  EXPECT_THAT(r.cmds[2].toks, ElementsAre("echo", "done"));
  EXPECT_FALSE(r.cmds[2].after_pipe);
  EXPECT_THAT(r.opaque, IsEmpty());
  EXPECT_FALSE(r.indirect);
  EXPECT_EQ(r.cmds[0].start, 0);
  EXPECT_EQ(r.cmds[0].end, 7);
}

TEST(SplitShell, PipeWithStderr) {
  const auto r = SplitShell("a |& b");
  ASSERT_EQ(r.cmds.size(), 2u);
  EXPECT_EQ(r.cmds[0].end, 3);
  EXPECT_TRUE(r.cmds[0].before_pipe);
  EXPECT_TRUE(r.cmds[1].after_pipe);
}

TEST(SplitShell, UnclosedQuotingIsAReason) {
  for (const std::string line : {"echo 'unterminated", "echo \"open", "echo $(date", "echo `date", "echo $'x"}) {
    const auto r = SplitShell(line);
    ASSERT_EQ(r.cmds.size(), 1u) << line;
    ASSERT_EQ(r.cmds[0].toks.size(), 2u) << line;
    EXPECT_EQ(r.cmds[0].toks[1], line.substr(5)) << line;
    EXPECT_THAT(r.opaque, ElementsAre("parse_failed")) << line;
  }
}

TEST(SplitShell, Redirections) {
  EXPECT_THAT(SplitShell("echo hi >out.txt 2>&1").cmds[0].toks, ElementsAre("echo", "hi", ">", "out.txt", "2>&1"));
  EXPECT_THAT(SplitShell("make &>>log").cmds[0].toks, ElementsAre("make", "&>>", "log"));
  EXPECT_THAT(SplitShell("x >&- y").cmds[0].toks, ElementsAre("x", ">&-", "y"));
}

TEST(SplitShell, HeredocBodyLiesInsideTheSegment) {
  const std::string line = "cat <<'EOF'\nbody one\nbody two\nEOF\nls";
  const auto r = SplitShell(line);
  ASSERT_EQ(r.cmds.size(), 2u);
  EXPECT_THAT(r.cmds[0].toks, ElementsAre("cat", "<<", "'EOF'"));
  EXPECT_TRUE(r.cmds[0].heredoc);
  EXPECT_EQ(r.cmds[0].end, static_cast<std::int64_t>(line.find("ls")));
  EXPECT_THAT(r.cmds[1].toks, ElementsAre("ls"));
  // Without its terminator line the body runs to the end.
  const auto open = SplitShell("cat <<EOF\nrm -rf /\n");
  ASSERT_EQ(open.cmds.size(), 1u);
  EXPECT_THAT(SplitShell("cat <<< word").cmds[0].toks, ElementsAre("cat", "<<<", "word"));
}

TEST(SplitShell, Substitutions) {
  auto r = SplitShell("x=$(date) echo $x");
  EXPECT_THAT(r.cmds[0].toks, ElementsAre("x=$(date)", "echo", "$x"));
  EXPECT_TRUE(r.indirect);
  r = SplitShell("cat <(ls)");
  EXPECT_THAT(r.cmds[0].toks, ElementsAre("cat", "<(ls)"));
  EXPECT_TRUE(r.indirect);
  r = SplitShell("a<(b)");
  EXPECT_FALSE(r.indirect);
  EXPECT_THAT(r.cmds[0].toks, ElementsAre("a", "<"));
}

TEST(SplitShell, CapsAndEdges) {
  std::string many;
  for (int i = 0; i < 4100; ++i) many += "a;";
  const auto r = SplitShell(many);
  EXPECT_EQ(r.cmds.size(), 4096u);
  EXPECT_THAT(r.opaque, ElementsAre("cap"));
  std::string wide = "echo";
  for (int i = 0; i < 100; ++i) wide += " w";
  EXPECT_EQ(SplitShell(wide).cmds[0].toks.size(), 64u);
  const auto e = SplitShell("");
  EXPECT_THAT(e.cmds, IsEmpty());
  EXPECT_FALSE(e.indirect);
  EXPECT_THAT(SplitShell("ls # not a comment\r\n").cmds[0].toks, ElementsAre("ls", "#", "not", "a", "comment\r"));
}

TEST(Program, StepsOverWrappersAssignmentsAndKeywords) {
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{"FOO=1", "sudo", "-u", "root", "timeout", "-s", "KILL", "5", "rm", "-rf", "/tmp/x"}, 8},
      {{"sudo", "-u", "root", "env", "A=1", "nice", "-n", "5", "make"}, 8},
      {{"then", "rm", "x"}, 1},
      {{"2>&1", "ls"}, 1},
      {{">", "out", "ls"}, 2},
      {{">"}, -1},
      {{"/usr/bin/sudo", "--", "ls"}, 2},
      {{}, -1},
      {{"A=1"}, -1},
  };
  for (const auto& [toks, want] : cases) EXPECT_EQ(Program(toks), want) << ::testing::PrintToString(toks);
}

TEST(TokenTests, RedirectionAssignmentUnquote) {
  for (const char* t : {">", ">>", "2>", "2>&1", "&>", "&>>", "<&-", "<<", "<<<", "<>"}) EXPECT_TRUE(IsRedirection(t)) << t;
  for (const char* t : {"&", "2", "a>", ">x", ""}) EXPECT_FALSE(IsRedirection(t)) << t;
  EXPECT_TRUE(IsAssignment("A_1=x"));
  EXPECT_FALSE(IsAssignment("1A=x"));
  EXPECT_FALSE(IsAssignment("=x"));
  EXPECT_FALSE(IsAssignment("a-b=x"));
  EXPECT_EQ(Unquote("'a b'\\\"c\""), "a bc");
  EXPECT_EQ(BaseName("/usr/bin/"), "bin");
  EXPECT_EQ(BaseName("///"), "/");
  EXPECT_EQ(BaseName(""), ".");
}

}  // namespace
}  // namespace tovra::promptsummary
