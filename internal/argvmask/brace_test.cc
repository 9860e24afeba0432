#include "internal/argvmask/brace.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/argvmask/test_values.h"
#include "internal/argvmask/tokenize.h"

namespace tovra::argvmask {
namespace {

using Strings = std::vector<std::string>;

BraceResult ExpandAll(const std::string& s, int budget = kBraceBudget) {
  std::vector<bool> active(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) active[i] = s[i] == '{' || s[i] == ',' || s[i] == '}';
  return BraceExpand(s, active, budget);
}

TEST(BraceExpandTest, Results) {
  struct Case {
    std::string in;
    Strings want;
  };
  const std::vector<Case> cases = {
      {"a{b,c}d", {"abd", "acd"}},
      {"{a,b}{c,d}", {"ac", "ad", "bc", "bd"}},
      {"{a,{b,c}}", {"a", "b", "c"}},
      {"{,x}", {"", "x"}},
      {"{a}", {"{a}"}},
      {"a{b", {"a{b"}},
      {"{1..100000}", {"1", "100000"}},
      {"{-3..5..2}", {"-3", "5"}},
      {"{a..e..x}", {"{a..e..x}"}},
      {"{e..a}", {"a", "b", "c", "d", "e"}},
      {"{Z..a}", {"Z", "[", "\\", "]", "^", "_", "`", "a"}},
      {"{a..b}{1..2}", {"a1", "a2", "b1", "b2"}},
  };
  for (const Case& c : cases) {
    BraceResult r = ExpandAll(c.in);
    EXPECT_TRUE(r.ok) << c.in;
    EXPECT_EQ(r.results, c.want) << c.in;
  }
}

TEST(BraceExpandTest, Budget) {
  int budget = 3;
  std::string s = "{a,b}{c,d}";
  std::vector<bool> active(s.size(), true);
  for (std::size_t i = 0; i < s.size(); ++i) active[i] = s[i] == '{' || s[i] == ',' || s[i] == '}';
  EXPECT_FALSE(BraceExpand(s, active, budget).ok);
  EXPECT_FALSE(ExpandAll("{a..z}{a..z}{a..z}").ok);
  EXPECT_TRUE(ExpandAll("{a..z}{a..z}").ok);
}

TEST(BraceWordsTest, OnlyBareUnescapedBraces) {
  struct Case {
    std::string src;
    bool expanded;
    Strings want;
  };
  const std::vector<Case> cases = {
      {"${HOME}", false, {}},
      {"'{a,b}'", false, {}},
      {"\\{a,b}", false, {}},
      {"x{a,b}", true, {"xa", "xb"}},
      {"{a}", true, {"{a}"}},
      {"$x{a,b}", true, {"$xa", "$xb"}},
  };
  for (const Case& c : cases) {
    Tokens t = TokenizeShellOpen(c.src);
    ASSERT_EQ(t.segments.size(), 1u) << c.src;
    int budget = kBraceBudget;
    BraceWordsResult r = BraceWords(t.segments[0][0], budget);
    EXPECT_TRUE(r.ok) << c.src;
    EXPECT_EQ(r.expanded, c.expanded) << c.src;
    EXPECT_EQ(r.results, c.want) << c.src;
  }
}

TEST(BraceWidensLineTest, Table) {
  const std::string pw = testing::Pw();
  struct Case {
    std::string line;
    bool want;
  };
  const std::vector<Case> cases = {
      {"echo hello", false},
      {"echo {a}", false},
      {"cp file{,.bak}", false},
      {"tool --{x,password} " + pw, true},
      {"tool '--{x,password}' " + pw, true},
      {"echo {a..z}{a..z}{a..z}", true},
      {"tool --password " + pw + " {a,b}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(BraceWidensLine(c.line), c.want) << c.line;
}

}  // namespace
}  // namespace tovra::argvmask

namespace tovra::argvmask {
namespace {

TEST(BraceExpandTest, LongChainOfGroupsFailsClosed) {
  std::string chain;
  for (int i = 0; i < 5000; ++i) chain += "{a..a}";
  EXPECT_FALSE(ExpandAll(chain).ok);
  EXPECT_TRUE(BraceWidensLine("echo " + chain));
  std::string short_chain;
  for (int i = 0; i < 10; ++i) short_chain += "{a..a}";
  BraceResult r = ExpandAll(short_chain);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.results, std::vector<std::string>{std::string(10, 'a')});
}

TEST(BraceExpandTest, TheBudgetBoundsTheBytesOfTheResults) {
  // Twelve groups of two in a 60,000-byte field: 4096 results of some 60 KB
  // each would hold about 245 MB; the byte share of the budget ends it first.
  std::string field(60000, 'x');
  for (int i = 0; i < 12; ++i) field += "{a,b}";
  EXPECT_FALSE(ExpandAll(field).ok);
  // Short results still cost one each: 26 * 26 of them fit.
  BraceResult r = ExpandAll("{a..z}{a..z}");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.results.size(), 676u);
  // Results of some 2000 bytes cost eight units each: 512 of them use it all.
  auto groups = [](int n) {
    std::string g;
    for (int i = 0; i < n; ++i) g += "{a,b}";
    return g;
  };
  EXPECT_TRUE(ExpandAll(std::string(2000, 'y') + groups(9)).ok);
  EXPECT_FALSE(ExpandAll(std::string(2000, 'y') + groups(10)).ok);
}

}  // namespace
}  // namespace tovra::argvmask
