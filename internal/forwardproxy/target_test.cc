#include "internal/forwardproxy/target.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovra::forwardproxy {
namespace {

TEST(ValidateProxyTarget, Cases) {
  const std::string h253 = std::string(249, 'a') + ".com";
  const std::string h254 = std::string(250, 'a') + ".com";
  struct Case {
    std::string target;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"example.com:443", ""},
      {"[::1]:443", ""},
      {"my_host.example:8443", ""},
      {h253 + ":443", ""},
      {"", "empty target address"},
      {std::string("example.com:443\r\nX: y"),
       "target address contains a control character at offset 15; refusing to write it into a CONNECT request line "
       "(request smuggling)"},
      {std::string("a\0b:443", 7), "control character at offset 1"},
      {"example.com", "target address \"example.com\" is not host:port: address example.com: missing port in address"},
      {"::1:443", "too many colons in address"},
      {":443", "target address \":443\" has an empty host"},
      {"example.com:0", "target address \"example.com:0\" has an invalid port \"0\""},
      {"example.com:65536", "has an invalid port \"65536\""},
      {"example.com:https", "has an invalid port \"https\""},
      {"example.com:", "has an invalid port \"\""},
      {h254 + ":443", "target host is 254 bytes, over the 253-byte DNS limit"},
      {"exa mple.com:443", "target host \"exa mple.com\" contains an illegal byte \" \" at offset 3"},
      {"exa/mple.com:443", "illegal byte \"/\" at offset 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto st = ValidateProxyTarget(c.target);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Text(), ::testing::HasSubstr(c.error));
    }
  }
  EXPECT_TRUE(ValidateRelayHostname("::1"));
  EXPECT_FALSE(ValidateRelayHostname(""));
}

TEST(SplitHostPort, Forms) {
  struct Case {
    std::string in, host, port;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"a:1", "a", "1", true},          {"[::1]:443", "::1", "443", true}, {"a:", "a", "", true},
      {"a", "", "", false},             {"[::1]", "", "", false},          {"a:b:c", "", "", false},
      {"[a]b:1", "", "", false},        {"a]:1", "", "", false},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.in);
    EXPECT_EQ(hp.has_value(), c.ok) << c.in;
    if (hp && c.ok) {
      EXPECT_EQ(hp->host, c.host);
      EXPECT_EQ(hp->port, c.port);
    }
  }
  EXPECT_EQ(JoinHostPort("::1", "443"), "[::1]:443");
  EXPECT_EQ(JoinHostPort("a", "1"), "a:1");
}

}  // namespace
}  // namespace tovra::forwardproxy
