#include "internal/packwire/argv_eval.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/packwire/pack_for_test.h"

namespace tovra::packwire {
namespace {

using namespace testing;

TEST(EvaluateArgvWithIdentity, Classification) {
  struct Case {
    Strings argv;
    std::string status;
    std::string program;
  };
  const std::vector<Case> cases = {
      {{}, "empty", ""},
      {{"", "x"}, "empty", ""},
      {{"/bin/bash", "-c", "curl x"}, "shell_text", "bash"},
      {{"sh", "-ec", "x"}, "shell_text", "sh"},
      {{"bash", "-o", "pipefail", "-c", "x"}, "shell_text", "bash"},
      {{"bash", "+o", "posix", "-c", "x"}, "shell_text", "bash"},
      {{"bash", "--norc", "-c", "x"}, "shell_text", "bash"},
      {{"bash", "--", "-c", "x"}, "evaluated", ""},
      {{"-zsh", "-c", "x"}, "shell_text", "-zsh"},
      {{"bash", "script.sh", "-c"}, "evaluated", ""},
      {{"/usr/bin/sudo", "rm"}, "wrapped", "sudo"},
      {{"op"}, "evaluated", ""},
      {{"op", "run", "--", "x"}, "wrapped", "op"},
      {{"sops", "exec"}, "evaluated", ""},
      {{"sops", "exec-env", "f", "x"}, "wrapped", "sops"},
      {{"/usr/bin/"}, "evaluated", ""},
  };
  for (const Case& c : cases) {
    const ArgvResult r = EvaluateArgvWithIdentity(c.argv, "", kTestNow, TestPack({}), {});
    EXPECT_EQ(r.evaluation.status, c.status) << ::testing::PrintToString(c.argv);
    EXPECT_EQ(r.evaluation.program, c.program) << ::testing::PrintToString(c.argv);
  }
  const ArgvResult r = EvaluateArgvWithIdentity({"/usr/bin/"}, "", kTestNow, TestPack({}), {});
  EXPECT_EQ(r.evaluation.word.prog, "bin");
}

// The thirteen skip reasons, each rule built to reach exactly its row.
TEST(EvaluateArgvWithIdentity, SkipReasonsInOrder) {
  const WordPattern curl = TestClause({"curl"});
  ExecIdentity pin;
  pin.cdhash = std::string(40, 'a');
  std::vector<std::pair<Match, std::string>> rows;
  auto words = [&] {
    Match m;
    m.command_words = {curl};
    return m;
  };
  Match m = words();
  m.exec_argv_tokens = {"x"};
  rows.emplace_back(m, "exec_argv_tokens is not evaluated yet");
  m = Match();
  m.command_contains = {"x"};
  rows.emplace_back(m, "no command_words clause");
  m = words();
  m.command_contains = {"x"};
  rows.emplace_back(m, "command_contains reads the hook's command text");
  m = words();
  m.arg_contains = {"x"};
  rows.emplace_back(m, "arg_contains reads the hook's tool input");
  m = words();
  m.path_suffixes = {"x"};
  rows.emplace_back(m, "path clauses read the hook's canonical and inferred paths");
  m = words();
  m.url_host_suffixes = {"x"};
  rows.emplace_back(m, "url_host_suffixes reads the hook's tool input");
  m = words();
  m.pipeline = {curl};
  rows.emplace_back(m, "pipeline: one exec argv is one process, never a pipeline");
  m = words();
  m.command_words[0].env_binds = {{"A", {"1"}}};
  rows.emplace_back(m, "env_binds reads the hook's environment bindings; an exec argv carries none");
  m = words();
  m.exec_binaries = {"curl"};
  rows.emplace_back(m, "kernel-lane kinds need an exec or net event; a words event is a tool call");
  m = words();
  m.tools = {"Bash"};
  rows.emplace_back(m, "tools clause and no tool name supplied");
  m = words();
  m.tool_types = {"file"};
  rows.emplace_back(m, "tool_types excludes cli; an executed argv is a command");
  m = words();
  m.exec_identities = {pin};
  rows.emplace_back(m, std::string(kSkipNoIdentity));
  std::vector<Rule> rules;
  for (std::size_t i = 0; i < rows.size(); ++i) rules.push_back(TestRule("r" + std::to_string(10 + i), rows[i].first));
  const ArgvResult r = EvaluateArgvWithIdentity({"curl", "x"}, "", kTestNow, TestPack(rules), {});
  ASSERT_EQ(r.evaluation.skipped.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(r.evaluation.skipped[i].reason, rows[i].second) << i;
  EXPECT_TRUE(r.evaluation.skipped.back().OnlyLacksIdentity());
  EXPECT_FALSE(r.evaluation.skipped.front().OnlyLacksIdentity());
  // Row 11 with a tool name that the glob does not match.
  Match t = words();
  t.tools = {"mcp__*"};
  const ArgvResult named = EvaluateArgvWithIdentity({"curl"}, "Bash", kTestNow, TestPack({TestRule("t", t)}), {});
  EXPECT_EQ(named.evaluation.skipped.at(0).reason, "tools clause does not name Bash");
}

TEST(EvaluateArgvWithIdentity, IdentityMatchedMismatchedAndWrapped) {
  ExecIdentity pin;
  pin.signing_id = "com.corp.curl";
  pin.team_id = "TEAM123456";
  Match m;
  m.command_words = {TestClause({"nomatch"}, {"--upload-file"})};
  m.exec_identities = {pin};
  const Pack pack = TestPack({TestRule("id.rule", m)});
  const Strings argv = {"/opt/x/curl", "--upload-file", "secret"};
  ArgvResult r = EvaluateArgvWithIdentity(argv, "", kTestNow, pack, {"com.corp.curl", "TEAM123456", false, ""});
  EXPECT_EQ(r.evaluation.status, "evaluated");
  EXPECT_EQ(r.evaluation.identity_matched, Strings{"id.rule"});
  ASSERT_EQ(r.result.findings.size(), 1u);  // the pinned identity stands for the program
  EXPECT_EQ(r.evaluation.word.prog, "curl");
  EXPECT_EQ(r.evaluation.word.argv, (Strings{"--upload-file", "secret"}));
  r = EvaluateArgvWithIdentity(argv, "", kTestNow, pack, {"com.other", "TEAM123456", false, ""});
  EXPECT_EQ(r.evaluation.identity_mismatched, Strings{"id.rule"});
  EXPECT_EQ(r.evaluation.applicable, Strings{"id.rule"});
  EXPECT_TRUE(r.result.findings.empty());
  r = EvaluateArgvWithIdentity({"sudo", "curl"}, "", kTestNow, pack, {"com.corp.curl", "TEAM123456", false, ""});
  EXPECT_EQ(r.evaluation.status, "wrapped");
  EXPECT_EQ(r.evaluation.applicable, Strings{"id.rule"});
  EXPECT_TRUE(r.result.findings.empty());
  EXPECT_EQ(r.result.serial, 7);
  // The given pack is unchanged.
  EXPECT_EQ(pack.rules[0].match.command_words[0].programs, Strings{"nomatch"});
}

TEST(ArgvIdentity, PinsReadable) {
  ExecIdentity cd;
  cd.cdhash = std::string(40, 'a');
  ExecIdentity st;
  st.signing_id = "s";
  st.team_id = "T";
  const ArgvIdentity signing_only{"s", "", false, ""};
  EXPECT_FALSE(signing_only.PinsReadable({cd}));
  EXPECT_TRUE(signing_only.PinsReadable({st}));
  EXPECT_FALSE(ArgvIdentity{}.PinsReadable({st}));
  EXPECT_TRUE(ArgvIdentity{}.PinsReadable({ExecIdentity{}}));  // a refused shape is ignored
}

}  // namespace
}  // namespace tovra::packwire
