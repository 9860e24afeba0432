#include "internal/divergence/hosts.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::divergence {
namespace {

TEST(ProviderHostsTest, TheSixTables) {
  const ProviderHostTables& t = ProviderHosts();
  EXPECT_EQ(t.suffixes, (std::vector<std::string>{".anthropic.com", ".openai.com", ".mistral.ai", ".cursor.com",
                                                  ".codeium.com", ".githubcopilot.com", ".deepseek.com", ".groq.com",
                                                  ".together.xyz", ".fireworks.ai", ".cohere.com", ".x.ai"}));
  EXPECT_EQ(t.tenant_suffixes, (std::vector<std::string>{".openai.azure.com"}));
  EXPECT_EQ(t.variable_subdomain.size(), 2u);
  EXPECT_EQ(t.host_or_under,
            (std::vector<std::string>{"generativelanguage.googleapis.com", "aiplatform.googleapis.com",
                                      "copilot-proxy.githubusercontent.com", "api.tabnine.com",
                                      "cody-gateway.sourcegraph.com"}));
  EXPECT_EQ(t.hyphen_region.size(), 1u);
  EXPECT_EQ(t.exact,
            (std::vector<std::string>{"api.anthropic.com", "api.openai.com", "downloads.claude.ai", "ab.chatgpt.com",
                                      "claude.ai", "chatgpt.com", "chat.openai.com", "gemini.google.com",
                                      "aistudio.google.com", "copilot.microsoft.com", "perplexity.ai", "poe.com"}));
}

TEST(NormalizeHostTest, UsableHostNamesOnly) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"  API.Anthropic.COM. ", "api.anthropic.com"},
      {"api.openai.com:443", "api.openai.com"},
      {"api.openai.com:+8", "api.openai.com"},
      {"api.openai.com:https", ""},
      {"[::1]:443", ""},
      {"fe80::1", ""},
      {"[example.com]:8", "example.com"},
      {"https://api.openai.com/v1", ""},
      {"user@host", ""},
      {"a b", ""},
      {"a\\b", ""},
      {"a..b", ""},
      {".a.com", ""},
      {"-a.com", ""},
      {"", ""},
      {"10.0.0.1:80", "10.0.0.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeHost(c.in), c.want) << c.in;
}

TEST(ProviderHostTest, Recognition) {
  struct Case {
    std::string host;
    bool provider, tenant, safe;
  };
  const std::vector<Case> cases = {
      {"API.ANTHROPIC.COM.", true, false, true},
      {"anthropic.com", false, false, false},        // a bare suffix domain
      {"console.anthropic.com", true, false, true},  // any name under it
      {"myres.openai.azure.com", true, true, false},
      {"openai.azure.com", false, false, false},
      {"bedrock-runtime.us-east-1.amazonaws.com", true, false, true},
      {"bedrock-runtime-fips.us-gov-west-1.amazonaws.com", true, false, true},
      {"bedrock-runtime.us-east.amazonaws.com", false, false, false},
      {"bedrock-runtime.u-east-1.amazonaws.com", false, false, false},
      {"bedrock-runtime.useast-east-1.amazonaws.com", false, false, false},
      {"bedrock-runtime.us-east-1.amazonaws.com.evil.io", false, false, false},
      {"us-central1-aiplatform.googleapis.com", true, false, true},
      {"-aiplatform.googleapis.com", false, false, false},
      {"x.us-aiplatform.googleapis.com", false, false, false},
      {"eu.generativelanguage.googleapis.com", true, false, true},
      {"generativelanguage.googleapis.com", true, false, true},
      {"poe.com", true, false, true},
      {"www.poe.com", false, false, false},
      {"example.com", false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLLMProviderHost(c.host), c.provider) << c.host;
    EXPECT_EQ(HasTenantChosenLabel(c.host), c.tenant) << c.host;
    EXPECT_EQ(IsSuppressionSafeProviderHost(c.host), c.safe) << c.host;
  }
}

}  // namespace
}  // namespace tovra::divergence
