#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/statusreport/fake_api_test_support.h"
#include "internal/statusreport/report.h"
#include "internal/statusreport/sections.h"
#include "internal/testutil/temp_env.h"

namespace tovra::statusreport {
namespace {

std::string Testdata(const std::string& name) { return std::string(TOVRA_STATUSREPORT_TESTDATA) + "/" + name; }

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compares got with the golden file; TOVRA_UPDATE_GOLDEN=1 rewrites it.
void ExpectGolden(const std::string& got, const std::string& golden) {
  if (const char* u = std::getenv("TOVRA_UPDATE_GOLDEN"); u != nullptr && std::string(u) == "1") {
    std::ofstream(Testdata(golden), std::ios::binary) << got;
  }
  EXPECT_EQ(got, Slurp(Testdata(golden))) << golden;
}

struct GoldenCase {
  std::string record;
  std::string golden;
};

class LiveReportGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(LiveReportGolden, PrintsEverySectionByteForByte) {
  auto rec = DecodeHealthRecord(Slurp(Testdata(GetParam().record)));
  ASSERT_TRUE(rec) << rec.error().Text();
  std::ostringstream out;
  PrintLiveReport(out, *rec);
  ExpectGolden(out.str(), GetParam().golden);
}

INSTANTIATE_TEST_SUITE_P(Records, LiveReportGolden,
                         ::testing::Values(GoldenCase{"fresh-local.json", "fresh-local.txt"},
                                           GoldenCase{"degraded.json", "degraded.txt"}));

TEST(AgentsViewGolden, TextAndJSON) {
  auto rep = DecodeStatusAgents(Slurp(Testdata("degraded.json")));
  ASSERT_TRUE(rep) << rep.error().Text();
  ExpectGolden(FormatStatusAgents(*rep), "agents.txt");
  auto js = StatusAgentsJSON(*rep);
  ASSERT_TRUE(js) << js.error().Text();
  ExpectGolden(*js, "agents.json");
}

TEST(AgentsView, RecordWithoutTheFiveKeysWritesNulls) {
  auto rep = DecodeStatusAgents(R"({"status":"ok"})");
  ASSERT_TRUE(rep);
  auto js = StatusAgentsJSON(*rep);
  ASSERT_TRUE(js);
  EXPECT_EQ(*js,
            "{\n  \"agent_coverage\": null,\n  \"agentident\": null,\n  \"agents_behavioural\": null,\n"
            "  \"agents_detected\": null,\n  \"version\": \"\"\n}\n");
  EXPECT_EQ(FormatStatusAgents(*rep),
            "Tovra agents (daemon )\n\n"
            "  This daemon predates agent coverage reporting (no agents_behavioural / agent_coverage on /health).\n"
            "  Nothing below is a verdict.\n");
}

TEST(AgentsView, EmptyTreeListIsNotThePredatesBranch) {
  auto rep = DecodeStatusAgents(R"({"version":"v1","agents_behavioural":[]})");
  ASSERT_TRUE(rep);
  EXPECT_EQ(FormatStatusAgents(*rep),
            "Tovra agents (daemon v1)\n\n  Adopted trees: 0\n\n  Live grants: not reported in this build (deferred).\n");
}

TEST(HealthDecode, TypeMismatchFailsTheWholeRecord) {
  EXPECT_FALSE(DecodeHealthRecord(Slurp(Testdata("type-mismatch.json"))));
  EXPECT_FALSE(DecodeHealthRecord(R"({"ca":{"present":"yes"}})"));
  EXPECT_FALSE(DecodeHealthRecord(R"({"cloud":{"policy_pack":{"serial":"1"}}})"));
  EXPECT_FALSE(DecodeHealthRecord("not json"));
  EXPECT_FALSE(DecodeHealthRecord("[]"));
  auto ok = DecodeHealthRecord(R"({"unknown_block":{"x":[1,2]},"uptime_seconds":null,"ca":{"days_until_expiry":null}})");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->ca.days_until_expiry.has_value());
}

struct FetchCase {
  std::string name;
  int status;
  std::string body;
};

class LiveHealthFetch : public ::testing::TestWithParam<FetchCase> {};

TEST_P(LiveHealthFetch, ADaemonThatDoesNotAnswerPrintsNothing) {
  testing::FakeAPI api({{"/health", {GetParam().status, GetParam().body}}});
  std::ostringstream out;
  EXPECT_FALSE(PrintLiveHealth(out, api.port()));
  EXPECT_EQ(out.str(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, LiveHealthFetch,
    ::testing::Values(FetchCase{"unavailable", 503, "{}"}, FetchCase{"not_json", 200, "<html>"},
                      FetchCase{"uptime_text", 200, R"({"uptime_seconds":"5"})"},
                      // One byte past the 16 MiB cap: the body is never decoded.
                      FetchCase{"over_cap", 200, "{\"pad\":\"" + std::string(kHealthBodyCap, 'x') + "\"}"}),
    [](const auto& info) { return info.param.name; });

TEST(LiveHealthFetch, NothingListening) {
  int port;
  {
    testing::FakeAPI api({});
    port = api.port();
  }
  std::ostringstream out;
  EXPECT_FALSE(PrintLiveHealth(out, port));
  EXPECT_EQ(out.str(), "");
}

TEST(LiveHealthFetch, ABodyJustUnderTheCapIsRead) {
  const std::string body = "{\"status\":\"ok\",\"pad\":\"" + std::string(kHealthBodyCap - 64, 'x') + "\"}";
  testing::FakeAPI api({{"/health", {200, body}}});
  std::ostringstream out;
  EXPECT_TRUE(PrintLiveHealth(out, api.port()));
  EXPECT_NE(out.str().find("  Status:   ok\n"), std::string::npos);
}

TEST(StatusAgentsCommand, ErrorsAndExitCodes) {
  testing::FakeAPI api({{"/health", {404, "{}"}}});
  std::ostringstream out, err;
  EXPECT_EQ(RunStatusAgents(out, err, api.port(), false), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "tovra status --agents: daemon not reachable: /health returned HTTP 404\n");

  testing::FakeAPI bad({{"/health", {200, R"({"version":5})"}}});
  std::ostringstream out2, err2;
  EXPECT_EQ(RunStatusAgents(out2, err2, bad.port(), true), 1);
  EXPECT_EQ(err2.str().rfind("tovra status --agents: daemon not reachable: decode /health: ", 0), 0u) << err2.str();
}

}  // namespace
}  // namespace tovra::statusreport
