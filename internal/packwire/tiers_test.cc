#include "internal/packwire/tiers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/packwire/decode.h"

namespace tovra::packwire {
namespace {

std::string Rules(const std::string& rules, const std::string& extra = "") {
  return R"({"schema":"tovra.pack.v1",)" + extra + R"("rules":[)" + rules + "]}";
}

TEST(IsTier1Body, FromThePackAndItsBytes) {
  struct Case {
    std::string name;
    std::string body;
    bool tier1;
  };
  const std::vector<Case> cases = {
      {"tools and path prefixes", Rules(R"({"id":"a","match":{"tools":["Bash"],"path_prefixes":["/etc"]}})"), true},
      {"an explicitly empty exec_binaries list",
       Rules(R"({"id":"a","match":{"tools":["Bash"],"exec_binaries":[]}})"), false},
      {"pipeline only inside a title", Rules(R"({"id":"a","title":"no \"pipeline\": here","match":{"tools":["x"]}})"), true},
      {"an empty origin text", Rules(R"({"id":"a","origin":"","match":{"tools":["x"]}})"), false},
      {"an identification section", Rules(R"({"id":"a"})", R"("identification":{"model_hosts":["m"]},)"), false},
      {"a container section with base matchers",
       Rules(R"({"id":"a","match":{"tools":["x"]}})", R"("container":{"egress_mode":"observe"},)"), true},
      {"a space before the colon is no marker hit, the decoded field still counts",
       Rules(R"({"id":"a","match":{"tool_types" : ["cli"]}})"), false},
      {"a space before the colon of an empty list", Rules(R"({"id":"a","match":{"pipeline" : null}})"), true},
      {"command words", Rules(R"({"id":"a","match":{"command_words":[{"programs":["curl"]}]}})"), false},
      {"unreadable_args", Rules(R"({"id":"a","unreadable_args":"ask"})"), false},
      {"exec identities", Rules(R"({"id":"a","match":{"exec_binaries":["sh"],"exec_identities":[{"cdhash":"0123456789abcdef0123456789abcdef01234567"}]}})"), false},
      {"an inherited rule", Rules(R"({"id":"a","origin":"partner:p","mode":"shadow"})"), false},
  };
  for (const Case& c : cases) {
    auto pack = DecodePack(c.body);
    ASSERT_TRUE(pack.has_value()) << c.name << ": " << pack.error().Text();
    EXPECT_EQ(IsTier1Body(c.body, *pack), c.tier1) << c.name;
  }
}

TEST(FeatureGroups, Predicates) {
  Pack p;
  p.rules.push_back(Rule{.id = "a"});
  Match& m = p.rules[0].match;
  EXPECT_FALSE(HasV3Fields(p) || HasV4Fields(p) || HasV5Fields(p) || HasV6Fields(p) || HasOSActionFields(p) ||
               HasInheritedRuleFields(p));
  m.command_words.push_back(WordPattern{.programs = {"x"}});
  EXPECT_TRUE(HasV3Fields(p));
  EXPECT_FALSE(HasV4Fields(p));
  m.command_words[0].env_binds.push_back(EnvBind{.name = "A", .values = {"v"}});
  EXPECT_TRUE(HasV4Fields(p));
  m = Match{.tool_types = {"unclassified"}};
  EXPECT_TRUE(HasV3Fields(p));
  EXPECT_TRUE(HasV4Fields(p));
  m = Match{.exec_argv_tokens = {"-c"}};
  EXPECT_TRUE(HasV6Fields(p));
  m = Match{.net_host_suffixes = {".x"}};
  EXPECT_TRUE(HasOSActionFields(p));
  p.rules[0].mode = "shadow";
  EXPECT_TRUE(HasInheritedRuleFields(p));
}

TEST(MixedKindRules, HookOnlyBesideOSActionKinds) {
  Pack p;
  p.rules = {Rule{.id = "z", .match = Match{.tools = {"Bash"}, .exec_binaries = {"sh"}}},
             Rule{.id = "hook", .match = Match{.tools = {"Bash"}}},
             Rule{.id = "a", .match = Match{.command_contains = {"x"}, .net_host_suffixes = {".y"}}},
             Rule{.id = "os", .match = Match{.exec_binaries = {"sh"}}}};
  EXPECT_EQ(MixedKindRules(p), (std::vector<std::string>{"a", "z"}));
}

}  // namespace
}  // namespace tovra::packwire
