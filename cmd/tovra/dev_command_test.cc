#include "cmd/tovra/dev_command.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/statusreport/fake_api_test_support.h"
#include "internal/testutil/temp_env.h"

namespace tovra::cmd {
namespace {

using ::testing::HasSubstr;

TEST(SmokeArgs, BasesAndPorts) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // the base, or the refusal's text
  };
  const std::string only = "expected only scheme, loopback host and port";
  const Case cases[] = {
      {{}, "http://127.0.0.1:8080"},
      {{"--api-port", "9000"}, "http://127.0.0.1:9000"},
      {{"--api-port=9000", "http://127.0.0.1:9000/"}, "http://127.0.0.1:9000"},
      {{"--api-port", "1", "--api-port", "9000"}, "http://127.0.0.1:9000"},
      {{"http://127.0.0.1:9000"},
       "refusing API base \"http://127.0.0.1:9000\": the dashboard token is only sent to the configured local daemon "
       "at http://127.0.0.1:8080 (set --api-port if the daemon runs elsewhere)"},
      {{"http://localhost:8080"},
       "refusing API base \"http://localhost:8080\": the dashboard token is only sent to the configured local daemon "
       "at http://127.0.0.1:8080 (set --api-port if the daemon runs elsewhere)"},
      {{"https://127.0.0.1:8080"},
       "refusing API base \"https://127.0.0.1:8080\": the daemon's local API is plain http on loopback"},
      {{"http://u:p@127.0.0.1:8080"}, "refusing API base \"http://u:p@127.0.0.1:8080\": " + only},
      {{"http://127.0.0.1:8080/api"}, "refusing API base \"http://127.0.0.1:8080/api\": " + only},
      {{"http://127.0.0.1:8080/?q=1"}, "refusing API base \"http://127.0.0.1:8080/?q=1\": " + only},
      {{"http://127.0.0.1:8080/#f"}, "refusing API base \"http://127.0.0.1:8080/#f\": " + only},
      {{"--api-port", "0"}, "--api-port \"0\" is not a port (1-65535)"},
      {{"--api-port", "70000"}, "--api-port \"70000\" is not a port (1-65535)"},
      {{"--api-port", "abc"}, "--api-port \"abc\" is not a port (1-65535)"},
      {{"--api-port"}, "--api-port needs a value"},
      {{"-v"}, "unknown flag \"-v\""},
      {{"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
       "unexpected argument \"http://127.0.0.1:8080\": one API base at most"},
  };
  for (const auto& c : cases) {
    auto got = SmokeArgs(c.args);
    EXPECT_EQ(got ? *got : got.error().Text(), c.want) << ::testing::PrintToString(c.args);
  }
}

TEST(DevSmoke, ARefusedProbeFailsWithItsBodyCut) {
  testutil::TempEnv env;
  const std::string body(100, 'b');
  statusreport::testing::FakeAPI api({{"/health", {200, "{}"}}, {"/api/events/ingest", {401, body}}});
  std::istringstream in;
  std::ostringstream out, err;
  Streams io{in, out, err};
  EXPECT_EQ(RunDev({"smoke", "--api-port", std::to_string(api.port())}, io), 1);
  EXPECT_THAT(out.str(), HasSubstr("  agent_hook      FAIL  (status=401 body=" + std::string(77, 'b') + "...)\n"));
  EXPECT_THAT(out.str(), HasSubstr("  API_CALL                       PASS\n"));
  EXPECT_THAT(out.str(), HasSubstr("  passed:  39\n  failed:  13\n  skipped: 0\n  rate:    39/52 (75%)\n"));
}

TEST(DevSmoke, AHealthAnswerOtherThan200IsUnreachable) {
  statusreport::testing::FakeAPI api({{"/health", {503, "{}"}}});
  std::istringstream in;
  std::ostringstream out, err;
  Streams io{in, out, err};
  EXPECT_EQ(RunDev({"smoke", "--api-port", std::to_string(api.port())}, io), 1);
  EXPECT_EQ(out.str().find("=== Sources ==="), std::string::npos);
  EXPECT_THAT(err.str(), HasSubstr("FAIL: daemon not reachable at http://127.0.0.1:" + std::to_string(api.port()) +
                                   "/health\n"));
}

}  // namespace
}  // namespace tovra::cmd
