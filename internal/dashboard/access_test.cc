#include "internal/dashboard/access.h"

#include <string>

#include <gtest/gtest.h>

namespace tovra::dashboard {
namespace {

TEST(LoopbackPeer, OnlyLoopbackHostsWithAPort) {
  struct Case {
    std::string peer;
    bool want;
  };
  const Case cases[] = {
      {"127.0.0.1:51234", true}, {"[::1]:51234", true},    {"localhost:80", true},
      {"10.0.0.5:51234", false}, {"127.0.0.2:51234", false}, {"127.0.0.1", false},
      {"::1", false},            {"", false},               {"[::1]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(LoopbackPeer(c.peer), c.want) << c.peer;
}

TEST(HostAllowed, LoopbackNamesWithTheBoundPortOnly) {
  struct Case {
    std::string host;
    bool want;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", true},     {"localhost:8080", true},      {"LocalHost:8080", true},
      {"[::1]:8080", true},         {"127.0.0.1:8081", false},     {"localhost", false},
      {"", false},                  {"evil.example:8080", false},  {"127.0.0.1.nip.io:8080", false},
      {"[127.0.0.1]:8080", false},  {"::1:8080", false},           {"[localhost]:8080", false},
      {"attacker.localhost:8080", false}, {"127.0.0.1:08080", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HostAllowed(c.host, 8080), c.want) << c.host;
}

TEST(IsLocalhostOrigin, HostOfAParsedURLWhateverTheSchemeAndPort) {
  struct Case {
    std::string origin;
    bool want;
  };
  const Case cases[] = {
      {"http://localhost:5173", true},  {"https://127.0.0.1", true},   {"http://[::1]:3000", true},
      {"chrome-extension://localhost", true}, {"http://localhost", true},
      {"null", false},                  {"http://127.0.0.2:80", false}, {"http://localhost.evil.example", false},
      {"localhost:5173", false},        {"http://", false},            {"http://localhost:abc", false},
      {"", false},                      {"http://evil.example", false}, {"http://[::1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLocalhostOrigin(c.origin), c.want) << c.origin;
}

TEST(BearerMatches, ExactSchemeOneSpaceAndTheWholeToken) {
  const std::string token = "0123456789abcdef";
  struct Case {
    std::string header;
    bool want;
  };
  const Case cases[] = {
      {"Bearer " + token, true},
      {"bearer " + token, false},
      {"Bearer  " + token, false},
      {"Bearer " + token.substr(0, 15) + "0", false},
      {"Bearer " + token + "0", false},
      {"Bearer " + token.substr(0, 15), false},
      {"Bearer ", false},
      {"Bearer", false},
      {"", false},
      {token, false},
  };
  for (const Case& c : cases) EXPECT_EQ(BearerMatches(c.header, token), c.want) << c.header;
  EXPECT_FALSE(BearerMatches("Bearer ", ""));
}

TEST(ConstantTimeEqual, EmptyNeverEqual) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_FALSE(ConstantTimeEqual("", ""));
}

}  // namespace
}  // namespace tovra::dashboard
