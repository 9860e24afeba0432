#include "internal/outbound/rules.h"

#include <gtest/gtest.h>

namespace tovra::outbound {
namespace {

URL MustParse(const std::string& s) {
  auto u = ParseURL(s);
  EXPECT_TRUE(u.has_value()) << s;
  return u.value_or(URL{});
}

// The reason of a refusal, or "" when the URL was accepted. Every refusal
// must carry the typed detail and the fixed prefix.
std::string Reason(const Status& st) {
  if (st) return "";
  const auto* r = As<RefusedError>(st.error());
  EXPECT_NE(r, nullptr) << st.error().Text();
  EXPECT_EQ(st.error().Text().rfind("refused destination: ", 0), 0u);
  if (r == nullptr) return "<untyped>";
  EXPECT_EQ(st.error().Text(), "refused destination: " + r->reason);
  return r->reason;
}

TEST(CheckURL, BaseCheck) {
  EXPECT_EQ(Reason(CheckURL(nullptr)), "not a valid URL");
  EXPECT_EQ(Reason(CheckURL(MustParse("ftp://h/"))), "scheme is not http or https");
  EXPECT_EQ(Reason(CheckURL(MustParse("h/x"))), "scheme is not http or https");
  EXPECT_EQ(Reason(CheckURL(MustParse("HTTPS://h/"))), "");
  EXPECT_EQ(Reason(CheckURL(MustParse("http://:8080/"))), "no host");
  EXPECT_EQ(Reason(CheckURL(MustParse("http:///x"))), "no host");
  EXPECT_EQ(Reason(CheckURL(MustParse("http:x"))), "no host");
}

TEST(CheckURL, RulesRunInOrderFirstRefusalWins) {
  std::vector<int> ran;
  Rules rules = {
      [&](const URL&) -> Status { ran.push_back(1); return {}; },
      [&](const URL&) -> Status { ran.push_back(2); return Fail(Refuse("second")); },
      [&](const URL&) -> Status { ran.push_back(3); return Fail(Refuse("third")); },
  };
  EXPECT_EQ(Reason(CheckURL(MustParse("https://h/"), rules)), "second");
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  // The base check comes first: no rule runs for a bad scheme.
  ran.clear();
  EXPECT_EQ(Reason(CheckURL(MustParse("ftp://h/"), rules)), "scheme is not http or https");
  EXPECT_TRUE(ran.empty());
}

TEST(SameOrigin, Table) {
  struct Case {
    std::string base, url, reason;
  };
  const std::vector<Case> cases = {
      {"https://api.example.com", "https://api.example.com:443/v1", ""},
      {"https://api.example.com", "https://API.Example.COM/v1", ""},
      {"https://api.example.com", "http://api.example.com/v1", "not the configured origin"},
      {"https://api.example.com", "https://api.example.com:8443/", "not the configured origin"},
      {"https://api.example.com", "https://other.example.com/", "not the configured origin"},
      {"http://h:8080/base", "http://h:8080/other", ""},
      {"http://[::1]:9/", "http://[0::1]:9/x", ""},
      {"/relative", "https://h/", "base URL has no host"},
      {"http://", "https://h/", "base URL has no host"},
      {"http://a b/", "https://h/", "base URL has no host"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Reason(CheckURL(MustParse(c.url), {SameOrigin(c.base)})), c.reason) << c.base << " " << c.url;
  }
}

TEST(AnyOrigin, Table) {
  auto rule = AnyOrigin({"", "https://a.example", "https://b.example:8443"});
  EXPECT_EQ(Reason(CheckURL(MustParse("https://a.example/x"), {rule})), "");
  EXPECT_EQ(Reason(CheckURL(MustParse("https://b.example:8443/x"), {rule})), "");
  EXPECT_EQ(Reason(CheckURL(MustParse("https://b.example/x"), {rule})), "not a configured origin");
  auto none = AnyOrigin({"", ""});
  EXPECT_EQ(Reason(CheckURL(MustParse("https://a.example/x"), {none})), "not a configured origin");
  EXPECT_EQ(Reason(CheckURL(MustParse("https://a.example/x"), {AnyOrigin({})})), "not a configured origin");
}

TEST(NoUserinfo, RefusesAnyUserinfo) {
  EXPECT_EQ(Reason(CheckURL(MustParse("https://@h/"), {NoUserinfo})), "URL carries userinfo");
  EXPECT_EQ(Reason(CheckURL(MustParse("https://u:p@h/"), {NoUserinfo})), "URL carries userinfo");
  EXPECT_EQ(Reason(CheckURL(MustParse("https://h/a@b"), {NoUserinfo})), "");
}

TEST(HTTPSOrLoopback, Table) {
  struct Case {
    std::string url, reason;
  };
  const std::vector<Case> cases = {
      {"http://localhost:8080/", ""},
      {"http://LocalHost/", ""},
      {"http://127.0.0.2/", ""},
      {"http://[::1]:9/", ""},
      {"http://[::ffff:127.9.9.9]/", ""},
      {"http://example.com/", "plaintext http to a non-loopback host"},
      {"http://localhost.example.com/", "plaintext http to a non-loopback host"},
      {"http://128.0.0.1/", "plaintext http to a non-loopback host"},
      {"http://[::2]/", "plaintext http to a non-loopback host"},
      {"https://example.com/", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Reason(CheckURL(MustParse(c.url), {HTTPSOrLoopback})), c.reason) << c.url;
  }
}

TEST(HostOrLoopback, Table) {
  auto rule = HostOrLoopback({"Scorer.Example.com", "\xe2\x84\xaa" "elvin.example"});
  EXPECT_EQ(Reason(CheckURL(MustParse("https://scorer.example.com/"), {rule})), "");
  EXPECT_EQ(Reason(CheckURL(MustParse("http://127.0.0.1:1/"), {rule})), "");
  // Unicode simple folding: the Kelvin sign folds to "k".
  EXPECT_EQ(Reason(CheckURL(MustParse("https://kelvin.example/"), {rule})), "");
  EXPECT_EQ(Reason(CheckURL(MustParse("https://other.example.com/"), {rule})), "host is not on the allowlist");
}

TEST(IsLoopbackHost, Table) {
  for (const char* yes : {"localhost", "LOCALHOST", "127.0.0.1", "127.255.255.254", "::1", "0:0:0:0:0:0:0:1",
                          "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackHost(yes)) << yes;
  }
  for (const char* no : {"", "localhost.", "[::1]", "127.1", "0127.0.0.1", "::", "::ffff:10.0.0.1", "::2",
                         "loopback", "10.0.0.1"}) {
    EXPECT_FALSE(IsLoopbackHost(no)) << no;
  }
}

}  // namespace
}  // namespace tovra::outbound
