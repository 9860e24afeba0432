#include "internal/outbound/url.h"

#include <gtest/gtest.h>

namespace tovra::outbound {
namespace {

TEST(ParseURL, AcceptsAndNormalises) {
  struct Case {
    std::string in;
    std::string scheme, host, port, effective, target, text;
    HostKind kind;
  };
  const std::vector<Case> cases = {
      {"https://Example.COM/a/b?x=1#f", "https", "example.com", "", "443", "/a/b?x=1",
       "https://example.com/a/b?x=1#f", HostKind::kName},
      {"HTTP://h:8080", "http", "h", "8080", "8080", "/", "http://h:8080", HostKind::kName},
      {"http://h:/x", "http", "h", "", "80", "/x", "http://h/x", HostKind::kName},
      {"http://127.0.0.2:9/", "http", "127.0.0.2", "9", "9", "/", "http://127.0.0.2:9/", HostKind::kIPv4},
      {"http://[0:0:0:0:0:0:0:1]:80/", "http", "::1", "80", "80", "/", "http://[::1]:80/", HostKind::kIPv6},
      {"http://[::FFFF:127.0.0.1]/", "http", "::ffff:127.0.0.1", "", "80", "/",
       "http://[::ffff:127.0.0.1]/", HostKind::kIPv6},
      {"https://a.example./p%20q", "https", "a.example.", "", "443", "/p%20q", "https://a.example./p%20q",
       HostKind::kName},
      {"ftp://files.example/x", "ftp", "files.example", "", "443", "/x", "ftp://files.example/x",
       HostKind::kName},
      {"http://:8080/", "http", "", "8080", "8080", "/", "http://:8080/", HostKind::kName},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->Hostname(), c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->EffectivePort(), c.effective) << c.in;
    EXPECT_EQ(u->RequestTarget(), c.target) << c.in;
    EXPECT_EQ(u->String(), c.text) << c.in;
    EXPECT_EQ(u->host_kind, c.kind) << c.in;
    // The normalised text reads back to itself.
    auto again = ParseURL(u->String());
    ASSERT_TRUE(again.has_value()) << c.in;
    EXPECT_EQ(again->String(), u->String());
  }
}

TEST(ParseURL, KeepsUserinfoForTheRules) {
  auto u = ParseURL("http://@h/");
  ASSERT_TRUE(u.has_value());
  EXPECT_TRUE(u->has_userinfo);
  EXPECT_EQ(u->userinfo, "");
  u = ParseURL("https://user:pw@h/");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->Hostname(), "h");
}

TEST(ParseURL, RefusesAmbiguousForms) {
  const std::vector<std::string> bad = {
      "http://a b/",                  // blank in the host
      " http://h/",                   // leading blank
      "http://h/\t",                  // control byte
      "http://h\\@evil/",             // backslash
      "http://evil\\.example/",       // backslash in host
      "http://a@b@c/",                // two at-signs
      "http://%65vil.example/",       // percent-encoded host
      "http://h/%zz",                 // broken escape
      "http://h/%4",                  // short escape
      "http://h\xc3\xa9.example/",    // non-ASCII
      "http://127.1/",                // short IPv4
      "http://2130706433/",           // integer IPv4
      "http://0x7f.0.0.1/",           // hex IPv4
      "http://010.0.0.1/",            // leading zero
      "http://256.0.0.1/",            // out of range
      "http://127.0.0.1./",           // dotted IPv4 with a trailing dot
      "http://[fe80::1%25eth0]/",     // zone id
      "http://[v1.x]/",               // IPvFuture
      "http://[::1/",                 // unterminated
      "http://[::1]x/",               // bytes after the literal
      "http://[1:2:3:4:5:6:7:8:9]/",  // too many groups
      "http://h:65536/",              // port range
      "http://h:080/",                // leading zero port
      "http://h:8a/",                 // non-digit port
      "http://h:1:2/",                // two colons
      "http://a..b/",                 // empty label
      "http://h!x/",                  // sub-delimiter in host
      "http://h/[x]",                 // bracket in path
      "http://h/?a#b#c",              // second hash
      "://h/",                        // empty scheme
      "1http://h/",                   // scheme not starting with a letter
  };
  for (const auto& s : bad) {
    auto u = ParseURL(s);
    EXPECT_FALSE(u.has_value()) << s;
    if (!u) {
      EXPECT_EQ(u.error().Text().find(s), std::string::npos) << "error echoes the URL";
      EXPECT_EQ(u.error().Text().rfind("outbound: invalid URL: ", 0), 0u) << u.error().Text();
    }
  }
}

TEST(ParseIP, StrictForms) {
  unsigned char v4[4];
  EXPECT_TRUE(ParseIPv4("0.0.0.0", v4));
  EXPECT_TRUE(ParseIPv4("255.255.255.255", v4));
  EXPECT_FALSE(ParseIPv4("1.2.3", v4));
  EXPECT_FALSE(ParseIPv4("1.2.3.4.5", v4));
  EXPECT_FALSE(ParseIPv4("01.2.3.4", v4));
  EXPECT_FALSE(ParseIPv4("1.2.3.1000", v4));
  unsigned char v6[16];
  EXPECT_TRUE(ParseIPv6("::", v6));
  EXPECT_TRUE(ParseIPv6("::ffff:1.2.3.4", v6));
  EXPECT_FALSE(ParseIPv6("::ffff:01.2.3.4", v6));
  EXPECT_FALSE(ParseIPv6("1::2::3", v6));
  EXPECT_FALSE(ParseIPv6("[::1]", v6));
  EXPECT_FALSE(ParseIPv6("", v6));
}

}  // namespace
}  // namespace tovra::outbound
