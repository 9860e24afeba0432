#include "internal/promptsummary/steps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovra::promptsummary {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

StepsResult Steps(const std::string& cmd, const std::string& needle = "") {
  const auto a = ShellSteps(cmd, needle, std::chrono::seconds(5));
  EXPECT_TRUE(a.ok) << cmd;
  return a.result;
}

std::string Words(const RawStep& s) {
  std::string out;
  for (const auto& w : s.words) out += (out.empty() ? "" : " ") + w;
  return out;
}

TEST(ShellSteps, ContextNotes) {
  struct Case {
    std::string cmd;
    std::vector<std::pair<std::string, std::vector<std::string>>> want;  // words, notes
  };
  const std::vector<Case> cases = {
      {"for f in *.txt; do wc -l \"$f\"; done", {{"wc -l \"$f\"", {"in a loop"}}}},
      {"a | b | c", {{"a", {}}, {"b", {"piped from a"}}, {"c", {"piped from b"}}}},
      {"f() { rm -rf x; }; f", {{"rm -rf x", {"inside helper f"}}, {"f", {"runs helper f"}}}},
      {"echo $(curl x)", {{"echo $(curl x)", {}}, {"curl x", {"in $( \u2026 )"}}}},
      {"echo `curl x`", {{"echo `curl x`", {}}, {"curl x", {"in ` \u2026 `"}}}},
      {"bash -c 'rm -rf build'", {{"bash -c 'rm -rf build'", {}}, {"rm -rf build", {"in bash -c"}}}},
      {"(cd x && make)", {{"cd x", {"in a subshell"}}, {"make", {"in a subshell"}}}},
      {"$X -la", {{"$X -la", {"program named at run time"}}}},
      {"A=1", {{"A=1", {"sets a variable"}}}},
      {"eval 'rm -rf x'", {{"eval 'rm -rf x'", {}}, {"rm -rf x", {"in eval"}}}},
      {"find . -name a -exec rm {} +", {{"find . -name a -exec rm {} +", {}}, {"rm {}", {"run by find"}}}},
      {"bash <<EOF\nrm -rf build\nEOF", {{"bash", {}}, {"rm -rf build", {"in a heredoc run by bash"}}}},
      {"export A=1 B", {{"export A=1 B", {}}}},
      {"alias ll='ls -l'; ll", {{"alias ll='ls -l'", {}}, {"ll", {"runs alias ll"}}}},
  };
  for (const auto& c : cases) {
    const auto r = Steps(c.cmd);
    ASSERT_EQ(r.steps.size(), c.want.size()) << c.cmd;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(Words(r.steps[i]), c.want[i].first) << c.cmd;
      EXPECT_EQ(r.steps[i].notes, c.want[i].second) << c.cmd << " step " << i;
    }
  }
}

TEST(ShellSteps, WrapperAndAssignmentsGoToVia) {
  const auto r = Steps("cat file | sudo tee out");
  ASSERT_EQ(r.steps.size(), 2u);
  EXPECT_EQ(Words(r.steps[1]), "tee out");
  EXPECT_EQ(r.steps[1].via, "sudo");
  EXPECT_THAT(r.steps[1].notes, ElementsAre("piped from cat"));
  const auto e = Steps("FOO=1 sudo make install");
  ASSERT_EQ(e.steps.size(), 1u);
  EXPECT_EQ(e.steps[0].via, "FOO=1 sudo");
  EXPECT_EQ(Words(e.steps[0]), "make install");
}

TEST(ShellSteps, VariableProgramSetOnTheLine) {
  const auto r = Steps("CMD=ls; $CMD -la");
  ASSERT_EQ(r.steps.size(), 2u);
  EXPECT_THAT(r.steps[1].notes, ElementsAre("$CMD set on this line: CMD=ls"));
}

TEST(ShellSteps, Redirections) {
  auto r = Steps("ls > a 2>&1 >> b");
  ASSERT_EQ(r.steps.size(), 1u);
  EXPECT_THAT(r.steps[0].writes, ElementsAre("> a", ">> b"));
  r = Steps("while read l; do echo \"$l\"; done < in.txt");
  ASSERT_EQ(r.steps.size(), 2u);
  for (const auto& s : r.steps) {
    EXPECT_EQ(s.reads.note, "< in.txt");
    EXPECT_THAT(s.notes, ElementsAre("in a loop"));
  }
  r = Steps("{ a; b; } > out");
  ASSERT_EQ(r.steps.size(), 2u);
  EXPECT_THAT(r.steps[1].writes, ElementsAre("> out"));
  r = Steps("cat <<EOF\none\nEOF");
  ASSERT_EQ(r.steps.size(), 1u);
  EXPECT_EQ(r.steps[0].reads.note, "heredoc, 1 line");
  EXPECT_THAT(r.steps[0].reads.hdoc, ElementsAre("one"));
  EXPECT_TRUE(r.heredoc);
  r = Steps("cat <<EOF\none\ntwo\nEOF");
  EXPECT_EQ(r.steps[0].reads.note, "heredoc, 2 lines");
  r = Steps("cat <<< word");
  EXPECT_EQ(r.steps[0].reads.note, "<<< word");
}

TEST(ShellSteps, CountsAndCaps) {
  auto r = Steps("ls; ls; ls");
  ASSERT_EQ(r.steps.size(), 1u);
  EXPECT_EQ(r.steps[0].count, 3);
  std::string many;
  for (int i = 1; i <= 70; ++i) many += "echo n" + std::to_string(i) + "\n";
  r = Steps(many, "N67");
  EXPECT_EQ(r.steps.size(), 64u);
  EXPECT_EQ(r.more, 6);
  ASSERT_TRUE(r.late);
  EXPECT_EQ(Words(*r.late), "echo n67");
  EXPECT_EQ(r.late_from, 2);
  std::string deep = "x";
  for (int i = 0; i < 20; ++i) deep = "{ " + deep + "; }";
  r = Steps(deep);
  EXPECT_THAT(r.steps, IsEmpty());
  EXPECT_EQ(r.more, 1);
}

TEST(ShellSteps, AtMost128AnalysesPerCommand) {
  // Each sh -c line is one distinct simple command and, while analysed, one
  // more inner step; past the 128th analysis the inner steps are missing.
  std::string cmd;
  for (int i = 0; i < 130; ++i) cmd += "sh -c 'echo i" + std::to_string(i) + "'\n";
  const auto r = Steps(cmd);
  EXPECT_EQ(r.steps.size(), 64u);
  EXPECT_EQ(static_cast<std::int64_t>(r.steps.size()) + r.more, 130 + 128);
}

TEST(ShellSteps, NotOk) {
  for (const std::string cmd : {"", "   ", "if true; then x"}) {
    EXPECT_FALSE(ShellSteps(cmd, "").ok) << cmd;
  }
  // A deadline already past stops the walk with no steps.
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "echo " + std::to_string(i) + "; ";
  EXPECT_FALSE(ShellSteps(many, "", std::chrono::nanoseconds(1)).ok);
}

TEST(HeredocBody, Table) {
  EXPECT_THAT(HeredocBody("a\nb\nEOF\n", "EOF"), ElementsAre("a", "b"));
  EXPECT_THAT(HeredocBody("a\n\tEOF\n", "EOF"), ElementsAre("a"));
  EXPECT_THAT(HeredocBody("EOF\n", "EOF"), IsEmpty());
  EXPECT_THAT(HeredocBody("a\nb\n", "EOF"), ElementsAre("a", "b"));
  EXPECT_TRUE(ProgMatches("'/usr/bin/Tee.EXE'", "tee"));
  EXPECT_FALSE(ProgMatches("tees", "tee"));
}

}  // namespace
}  // namespace tovra::promptsummary
