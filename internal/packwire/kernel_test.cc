#include "internal/packwire/kernel.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/packwire/pack_for_test.h"

namespace tovra::packwire {
namespace {

using namespace testing;

Rule Prefixes(std::string id, Strings prefixes, std::string disposition = "would_block") {
  Match m;
  m.path_prefixes = std::move(prefixes);
  return TestRule(std::move(id), m, std::move(disposition));
}

Rule Suffixes(std::string id, Strings suffixes) {
  Match m;
  m.path_suffixes = std::move(suffixes);
  return TestRule(std::move(id), m);
}

std::string Reasons(const Rule& r) {
  std::string out;
  for (const std::string& s : KernelLowerable(r).reasons) out += (out.empty() ? "" : ",") + s;
  return out;
}

TEST(KernelLowerable, Reasons) {
  Match tools_path;
  tools_path.tools = {"Bash"};
  tools_path.path_prefixes = {"/etc/hosts"};
  Match command;
  command.command_contains = {"rm"};
  Match argv;
  argv.exec_argv_contains = {"-e"};
  Match exec_path;
  exec_path.path_prefixes = {"/etc/ssh/"};
  exec_path.exec_binaries = {"sshd"};
  struct Case {
    Rule rule;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Prefixes("a", {"~/.ssh/"}), ""},
      {Prefixes("a", {"~/.ssh/"}, "would_ask"), "disposition_not_block"},
      // An ancestor of the product's folders touches them as well.
      {Prefixes("a", {"/"}), "selector_too_broad,self_path"},
      {Prefixes("a", {"~"}), "selector_too_broad"},
      {Prefixes("a", {"~/Documents/"}), "selector_too_broad"},
      {Prefixes("a", {"/usr/local/bin/"}), "selector_too_broad,self_path"},
      {Prefixes("a", {"/tmp/x/"}), "selector_too_broad"},
      {Prefixes("a", {"/etc"}), "selector_too_broad,self_path"},
      {Prefixes("a", {"/etc/hosts"}), ""},
      {Prefixes("a", {"/users/bob/.aws/"}), ""},
      {Prefixes("a", {"C:\\Users\\bob\\.aws\\"}), ""},
      {Prefixes("a", {"/usr/local/"}), "selector_too_broad,self_path"},
      {Prefixes("a", {"~/.tovra/"}), "self_path"},
      {Prefixes("a", {"/etc/../root/"}), "unresolved_path"},
      {Prefixes("a", {"~user"}), "selector_too_broad"},
      {Prefixes("a", {"~user/x"}), ""},
      {Suffixes("a", {"id_rsa"}), "unanchorable_suffix"},
      {Suffixes("a", {"/.ssh/id_rsa"}), ""},
      {Suffixes("a", {".aws/credentials"}), "selector_too_broad"},
      {Suffixes("a", {"/tovra/x"}), "self_path"},
      {TestRule("a", tools_path), "tools"},
      {TestRule("a", command), "command_contains,no_path_matcher,hook_only_matcher"},
      {TestRule("a", argv), "no_path_matcher,exec_matcher,argv_without_binary"},
      {TestRule("a", exec_path), "exec_matcher"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Reasons(c.rule), c.want) << ::testing::PrintToString(c.rule.match.path_prefixes)
                                       << ::testing::PrintToString(c.rule.match.path_suffixes);
  }
  EXPECT_EQ(KernelNormalize(" C:\\Users\\X "), "/users/x");
  EXPECT_EQ(KernelSegments("//a//b/"), (Strings{"a", "b"}));
}

TEST(KernelSelfTest, CountsAndVerdicts) {
  EXPECT_EQ(KernelSelfTest(TestPack({})).GetVerdict(), "no_rules");
  const KernelSelfTestResult armed = KernelSelfTest(TestPack({Prefixes("s", {"~/.ssh/"})}));
  EXPECT_EQ(armed.GetVerdict(), "armed");
  EXPECT_TRUE(armed.Healthy());
  // An asking rule is not counted: only blocking ones are.
  EXPECT_EQ(KernelSelfTest(TestPack({Prefixes("s", {"~/.ssh/"}, "would_ask")})).blocking, 0);
  Match command;
  command.command_contains = {"rm"};
  std::vector<Rule> rules;
  for (int i = 0; i < 30; ++i) rules.push_back(TestRule(fmt::format("r{:02}", 29 - i), command));
  KernelSelfTestResult r = KernelSelfTest(TestPack(rules));
  EXPECT_EQ(r.refused_count, 30);
  ASSERT_EQ(r.refused.size(), 21u);
  EXPECT_EQ(r.refused[0], "r00: command_contains,no_path_matcher,hook_only_matcher");
  EXPECT_EQ(r.refused[20], "(+10 more)");
  EXPECT_EQ(r.GetVerdict(), "none_live");
  rules.push_back(Prefixes("z", {"~/.ssh/"}));
  r = KernelSelfTest(TestPack(rules));
  EXPECT_EQ(r.GetVerdict(), "partial");
  EXPECT_EQ(KernelSelfTest(TestPack({Prefixes("s", {"~/.ssh/"})})).ToJSON(),
            R"({"blocking":1,"lowered":1,"refused_count":0})");
}

}  // namespace
}  // namespace tovra::packwire
