#include "internal/argvmask/shapes.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/argvmask/markers.h"
#include "internal/argvmask/test_values.h"

namespace tovra::argvmask {
namespace {

using testing::Pw;
using testing::T;

TEST(IsTokTest, Table) {
  struct Case {
    std::string s;
    bool want;
  };
  const std::vector<Case> cases = {
      {T("flag"), true},
      {"'" + T("flag") + "'", true},
      {T("kv") + ":" + T("env") + "@", true},
      {"x" + T("flag"), false},
      {"<tovra:masked:argv-flag", false},
      {"plain", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsTok(c.s), c.want) << c.s;
}

TEST(SplitQuotesTest, Table) {
  struct Case {
    std::string s, open, core, close;
  };
  const std::vector<Case> cases = {
      {"'abc';", "'", "abc", "';"},
      {"(\"x\")", "(\"", "x", "\")"},
      {"\"''\"", "\"''\"", "", ""},
      {"plain", "", "plain", ""},
  };
  for (const Case& c : cases) {
    QuoteSplit q = SplitQuotes(c.s);
    EXPECT_EQ(q.open, c.open) << c.s;
    EXPECT_EQ(q.core, c.core) << c.s;
    EXPECT_EQ(q.close, c.close) << c.s;
  }
}

TEST(RecognisersTest, ProgNameAndFlags) {
  EXPECT_EQ(ProgName("\"C:\\Tools\\Redis-Cli.EXE\""), "redis-cli");
  EXPECT_EQ(ProgName("${X:-mysql}"), "mysql");
  EXPECT_EQ(ProgName("PROG=/usr/bin/mysql"), "mysql");
  EXPECT_EQ(NormFlag("--DB_Password"), "db-password");
  EXPECT_TRUE(IsWinSwitch("/Password:x"));
  EXPECT_FALSE(IsWinSwitch("/verbose"));
  EXPECT_FALSE(IsWinSwitch("/usr/bin:x"));
  EXPECT_TRUE(IsSensitiveKey("my_api_key"));
  EXPECT_TRUE(IsSensitiveKey("_TOKEN"));
  EXPECT_FALSE(IsSensitiveKey("PATH"));
  EXPECT_EQ(CamelToSnake("dbPassword"), "db_Password");
}

TEST(HeaderAtTest, Table) {
  struct Case {
    std::string s;
    long want;
  };
  const std::vector<Case> cases = {
      {"Authorization: Bearer x", 13},
      {"-HX-Api-Key:v", 11},
      {"{\"authorization\":\"v\"}", 16},
      {":authorization", -1},
      {"Accept: text/plain", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(HeaderAt(c.s), c.want) << c.s;
}

TEST(PrefixedKVAtTest, Table) {
  struct Case {
    std::string s;
    long want;
  };
  const std::vector<Case> cases = {
      {"-Dapp.db.password=x", 17},
      {"-Pdeploy.apiKey=x", 15},
      {"dbPassword=x", 10},
      {"{\"a\":1,dbPassword=x", 17},
      {"color=red", -1},
      {"dbPassword=", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(PrefixedKVAt(c.s), c.want) << c.s;
}

TEST(MaskShapesTest, UserPassAndKVColon) {
  struct Case {
    std::string in, want;
    bool masked;
  };
  const std::vector<Case> userpass = {
      {"alice:" + Pw(), "alice:" + T("userpass"), true},
      {"alice:", "alice:", false},
      {"alice", "alice", false},
      {"alice:" + T("userpass"), "alice:" + T("userpass"), false},
  };
  for (const Case& c : userpass) {
    auto [out, ok] = MaskUserPass(c.in);
    EXPECT_EQ(out, c.want) << c.in;
    EXPECT_EQ(ok, c.masked) << c.in;
  }
  const std::vector<Case> kv = {
      {"{\"password\": \"" + Pw() + "\",\"user\":\"bob\"}",
       "{\"password\":\"" + T("kv") + "\",\"user\":\"bob\"}", true},
      {"api-key:" + Pw(), "api-key:" + T("kv"), true},
      {"name: bob", "name: bob", false},
      {"password:" + T("kv"), "password:" + T("kv"), false},
      {"url:https://a:b@h", "url:https://a:b@h", false},
  };
  for (const Case& c : kv) {
    auto [out, ok] = MaskKVColon(c.in);
    EXPECT_EQ(out, c.want) << c.in;
    EXPECT_EQ(ok, c.masked) << c.in;
  }
}

TEST(MaskURLsTest, Table) {
  struct Case {
    std::string in, want;
    int count;
  };
  const std::vector<Case> cases = {
      {"https://bob:" + Pw() + "@host/x", "https://bob:" + T("userinfo") + "@host/x", 1},
      {"https://bob:@host/x", "https://bob:@host/x", 0},
      {"https://shortuser@host", "https://shortuser@host", 0},
      {"https://" + Pw() + Pw() + "@host", "https://" + T("userinfo") + "@host", 1},
      {"https://h/p?a=1&token=" + Pw() + "&b=2#f", "https://h/p?a=1&token=" + T("query") + "&b=2#f", 1},
      {"https://h/cb?next=https://u:" + Pw() + "@i/&sig=" + Pw(),
       "https://h/cb?next=https://u:" + T("userinfo") + "@i/&sig=" + T("query"), 2},
      {"https://h/p?token=" + T("query"), "https://h/p?token=" + T("query"), 0},
      {"https://bob:" + T("userinfo") + "@host", "https://bob:" + T("userinfo") + "@host", 0},
      {"no url here", "no url here", 0},
  };
  for (const Case& c : cases) {
    auto [out, n] = MaskURLs(c.in);
    EXPECT_EQ(out, c.want) << c.in;
    EXPECT_EQ(n, c.count) << c.in;
  }
}

}  // namespace
}  // namespace tovra::argvmask
