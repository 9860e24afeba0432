#include "internal/packwire/selftest.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/packwire/pack_for_test.h"

namespace tovra::packwire {
namespace {

using namespace testing;

TEST(SynthesizeEvent, Paths) {
  struct Case {
    Strings prefixes;
    Strings suffixes;
    std::string path;
    std::string home;
    std::string unrealistic;
  };
  const std::vector<Case> cases = {
      {{"~/.ssh/"}, {}, "/tovra-pack-selftest-home/.ssh/tovra-pack-selftest", "/tovra-pack-selftest-home", ""},
      {{}, {"/.aws/credentials"}, "/tovra-pack-selftest/.aws/credentials", "", ""},
      {{"C:\\Windows\\"}, {}, "C:\\Windows\\tovra-pack-selftest", "", ""},
      {{"src/"}, {}, "src/tovra-pack-selftest", "",
       "needs a canonical path that is not anchored at a filesystem root, so no real path matches"},
      {{"%APPDATA%\\x\\"}, {}, "%APPDATA%\\x\\tovra-pack-selftest", "",
       "needs a canonical path containing an environment variable, which nothing expands"},
      {{"/a/$X/"}, {}, "/a/$X/tovra-pack-selftest", "",
       "needs a canonical path containing a shell variable, which nothing expands"},
      {{"/a~b/"}, {}, "/a~b/tovra-pack-selftest", "",
       "needs a canonical path containing \"~\" that is not the session home, which nothing expands"},
  };
  for (const Case& c : cases) {
    Match m;
    m.path_prefixes = c.prefixes;
    m.path_suffixes = c.suffixes;
    Event e;
    ASSERT_TRUE(SynthesizeEvent(m, &e));
    EXPECT_EQ(e.canonical_paths, Strings{c.path});
    EXPECT_EQ(e.home, c.home);
    EXPECT_EQ(e.tool_name, "Bash");
    EXPECT_EQ(Unrealistic(e), c.unrealistic) << c.path;
  }
  Match net;
  net.net_host_suffixes = {".corp.internal"};
  Event e;
  ASSERT_TRUE(SynthesizeEvent(net, &e));
  EXPECT_EQ(e.net_host, "tovra-pack-selftest.corp.internal");
  EXPECT_EQ(e.net_port, 443);
  Match blank_url;
  blank_url.url_host_suffixes = {" . "};
  EXPECT_FALSE(SynthesizeEvent(blank_url, &e));
  EXPECT_FALSE(SynthesizeEvent(Match(), &e));
}

TEST(SelfTest, Classes) {
  Match ssh;
  ssh.path_prefixes = {"~/.ssh/"};
  Match rm;
  rm.command_contains = {"rm -rf /"};
  Match redirect;
  redirect.command_contains = {"a > b"};
  Match mixed;
  mixed.tools = {"Bash"};
  mixed.exec_binaries = {"curl"};
  Match words;
  words.command_words = {TestClause({"curl"})};
  Match types;
  types.tool_types = {"web"};
  Match blank;
  blank.url_host_suffixes = {" . "};
  Match host;
  host.url_host_suffixes = {".corp.example"};
  Match unreal;
  unreal.path_prefixes = {"src/"};

  const SelfTestResult only_ssh = SelfTest(TestPack({TestRule("ssh", ssh)}));
  EXPECT_EQ(only_ssh.live, 1);
  EXPECT_EQ(only_ssh.GetVerdict(), "armed");
  EXPECT_TRUE(only_ssh.Healthy());
  EXPECT_EQ(only_ssh.kernel.GetVerdict(), "armed");

  const SelfTestResult r = SelfTest(TestPack({TestRule("ssh", ssh), TestRule("rm", rm), TestRule("redir", redirect),
                                              TestRule("mixed", mixed), TestRule("words", words),
                                              TestRule("types", types), TestRule("blank", blank),
                                              TestRule("host", host), TestRule("unreal", unreal)}));
  EXPECT_EQ(r.rules, 9);
  EXPECT_EQ(r.live, 3);  // ssh, rm through both lanes, host through both lanes
  EXPECT_EQ(r.blind, Strings{"redir: cannot fire via " + std::string(kLaneToolInput)});
  EXPECT_EQ(r.dead, Strings{"mixed"});
  EXPECT_EQ(r.never_fires_mixed_kinds, 1);
  EXPECT_EQ(r.mixed_kinds, Strings{"mixed"});
  EXPECT_EQ(r.unsynthesisable, (Strings{"blank", "types", "words"}));
  ASSERT_EQ(r.unrealistic.size(), 1u);
  EXPECT_TRUE(r.unrealistic[0].starts_with("unreal: needs a canonical path that is not anchored"));
  EXPECT_EQ(r.GetVerdict(), "partial");
}

TEST(SelfTest, VerdictsAndCuts) {
  EXPECT_EQ(SelfTest(TestPack({})).GetVerdict(), "no_rules");
  Match dead;
  dead.exec_argv_contains = {"x"};  // without a binary nothing is synthesised for it
  std::vector<Rule> rules;
  for (int i = 0; i < 25; ++i) rules.push_back(TestRule(fmt::format("d{:02}", 24 - i), dead));
  SelfTestResult r = SelfTest(TestPack(rules));
  ASSERT_EQ(r.dead.size(), 21u);
  EXPECT_EQ(r.dead[0], "d00");
  EXPECT_EQ(r.dead[20], "(+5 more)");
  EXPECT_EQ(r.GetVerdict(), "none_live");
  Match redirect;
  redirect.command_contains = {"a > b"};
  EXPECT_EQ(SelfTest(TestPack({TestRule("b", redirect)})).GetVerdict(), "partial");
  const std::string json = SelfTest(TestPack({TestRule("b", redirect)})).ToJSON();
  EXPECT_TRUE(json.starts_with(R"({"rules":1,"live":0,"blind":["b: cannot fire via tool_input)")) << json;
  EXPECT_NE(json.find(R"("kernel":{"blocking":1,"lowered":0,"refused_count":1,"refused":[)"), std::string::npos);
}

}  // namespace
}  // namespace tovra::packwire
