#include "internal/intercept/domain_policy.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/intercept/host_port.h"

namespace tovra::intercept {
namespace {

TEST(StripPortTest, Cases) {
  struct Case {
    std::string host, want;
  };
  const std::vector<Case> cases = {
      {"example.com", "example.com"}, {"example.com:443", "example.com"}, {"[::1]", "[::1]"},
      {"[::1]:8080", "[::1]"},        {"::1", ":"},                       {"", ""},
      {"host:", "host"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripPort(c.host), c.want) << c.host;
}

TEST(EvaluateDomainPolicyTest, Cases) {
  PolicyConfig with_rules;
  with_rules.forward_proxy = ForwardProxyPolicy{
      .default_action = "deny",
      .domains = {{"*.evil.com", "deny"}, {"*", "allow"}},
  };
  PolicyConfig no_default;
  no_default.forward_proxy = ForwardProxyPolicy{.domains = {{"api.example.com", "deny"}}};
  PolicyConfig only_default;
  only_default.forward_proxy = ForwardProxyPolicy{.default_action = "deny"};
  const PolicyConfig no_block;
  struct Case {
    std::string name;
    const PolicyConfig* policy;
    std::string host, want;
  };
  const std::vector<Case> cases = {
      {"no block allows", &no_block, "anything.evil.com", "allow"},
      {"no block allows with port", &no_block, "x:1", "allow"},
      {"deny rule wins over later catch-all", &with_rules, "a.evil.com", "deny"},
      {"port removed before matching", &with_rules, "a.evil.com:443", "deny"},
      {"star-dot needs the dot", &with_rules, "evil.com", "allow"},
      {"capitals do not match small letters", &no_default, "API.example.com", ""},
      {"no match, no default: empty verdict", &no_default, "other.com", ""},
      {"exact rule", &no_default, "api.example.com:8443", "deny"},
      {"no rules: the default", &only_default, "x.com", "deny"},
      {"bracketed v6 with port", &with_rules, "[::1]:80", "allow"},
  };
  for (const auto& c : cases) EXPECT_EQ(EvaluateDomainPolicy(c.host, *c.policy), c.want) << c.name;
}

}  // namespace
}  // namespace tovra::intercept
