// End to end: "tovra daemon" in local mode with a policy file whose
// "behavioral" block asks for behavioural scoring logs once that the scorer
// was cut, and its local API's /health states the cut under "behavioral";
// without the block no line is logged and the state says it was not asked for.
#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/tovra/local_daemon_fixture.h"
#include "internal/dashboard/loopback_get.h"
#include "internal/testutil/ports.h"

namespace tovra::cmd {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kWarning =
    "tovra:warn behavioral scoring was cut: this host's policy sets behavioral.enabled; it is ignored, and no "
    "behavioral scorer is built";

std::size_t Count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

class DaemonBehavioralCutE2E : public testing::LocalDaemonE2E {};

TEST_F(DaemonBehavioralCutE2E, ThePolicyBlockIsReportedAsCutInTheLogAndHealth) {
  struct Case {
    const char* policy;
    std::size_t warnings;
    const char* behavioral;
  };
  const Case cases[] = {
      {R"({"version": 1, "behavioral": {"enabled": true, "shadow_mode": true}})", 1,
       R"("behavioral":{"state":"cut","policy_requested":true})"},
      {R"({"version": 1})", 0, R"("behavioral":{"state":"cut","policy_requested":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    const std::string policy = env_.Path("policy.json").string();
    testutil::WriteFile(policy, c.policy);
    std::filesystem::remove(log_);
    const int api_port = testutil::FreeLoopbackPort();
    ASSERT_TRUE(Start({"daemon", "--policy", policy, "--port", std::to_string(testutil::FreeLoopbackPort()),
                       "--api-port", std::to_string(api_port)}))
        << Diagnose();
    auto health = dashboard::LoopbackGet(api_port, "/health", "", 10s, 1 << 20);
    ASSERT_TRUE(health) << health.error().Text() << Diagnose();
    EXPECT_EQ(health->status, 200);
    EXPECT_THAT(health->body, ::testing::HasSubstr(c.behavioral));
    EXPECT_EQ(Stop(), 0) << Diagnose();
    EXPECT_EQ(Count(testutil::ReadFile(log_), kWarning), c.warnings) << Diagnose();
  }
}

}  // namespace
}  // namespace tovra::cmd
