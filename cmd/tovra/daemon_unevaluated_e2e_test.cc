// End to end: with no daemon the built hook program allows Claude Code's
// call and spools it as unevaluated; "tovra daemon" in local mode drains it
// at start into one signed "HOOK_UNEVALUATED_DRAINED" row that carries the
// gap measured from the previous daemon's heartbeat stamp.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/tovra/local_daemon_fixture.h"
#include "internal/audit/db.h"
#include "internal/audit/queries.h"
#include "internal/audit/verify.h"
#include "internal/hookspool/heartbeat.h"
#include "internal/paths/paths.h"
#include "internal/testutil/ports.h"

namespace tovra::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class DaemonUnevaluatedE2E : public testing::LocalDaemonE2E {
 protected:
  void SetUp() override {
    LocalDaemonE2E::SetUp();
    paths::ResetCacheForTest();
  }
  void TearDown() override {
    LocalDaemonE2E::TearDown();
    paths::ResetCacheForTest();
  }
};

TEST_F(DaemonUnevaluatedE2E, SpooledCallIsDrainedAtStartIntoOneRow) {
  // No daemon listens: the hook fails open and spools the call.
  const testing::HookRun r = HookCall();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, IsEmpty());
  ASSERT_THAT(Spooled(), HasSubstr("\"reason\":\"dead_socket\"")) << r.err;

  const std::string data = paths::SystemDataDir();
  std::filesystem::create_directories(data);
  ASSERT_TRUE(hookspool::TouchHeartbeat(data, std::chrono::system_clock::now() - 120s));

  const auto cfg = env_.Path("config.yaml");
  testutil::WriteFile(cfg, "log_level: info\n");
  ASSERT_TRUE(Start({"daemon", "--config", cfg.string(), "--port", std::to_string(testutil::FreeLoopbackPort()),
                     "--api-port", std::to_string(testutil::FreeLoopbackPort())}))
      << Diagnose();
  ASSERT_TRUE(testutil::WaitForText(
      log_, "hook unevaluated: 1 tool call(s) ran without a verdict before this daemon started (restart or crash window)",
      10s))
      << Diagnose();
  EXPECT_THAT(testutil::ReadFile(log_), HasSubstr("dead_socket=1 expiry=0 refused_frame=0, first "));
  ASSERT_EQ(Stop(), 0) << Diagnose();
  EXPECT_THAT(Spooled(), IsEmpty());

  auto db = audit::OpenReadOnly(data + "/tovra.db");
  ASSERT_TRUE(db) << db.error().Text();
  auto rows = audit::GetAll(**db);
  ASSERT_TRUE(rows);
  EXPECT_THAT(audit::VerifyAll(*rows, true).problems, IsEmpty());
  std::vector<audit::Entry> drained;
  for (const audit::Entry& e : *rows) {
    if (e.method == "HOOK_UNEVALUATED_DRAINED") drained.push_back(e);
  }
  (void)(*db)->Close();
  ASSERT_EQ(drained.size(), 1u) << Diagnose();
  const std::string body = drained[0].arguments_json.value_or("");
  EXPECT_EQ(drained[0].server_name, "hook_unevaluated");
  EXPECT_THAT(body, HasSubstr(R"("by_reason":{"dead_socket":1,"expiry":0,"refused_frame":0},"rows":1,)"));
  EXPECT_THAT(body, HasSubstr(R"("startup":true)"));
  // The gap runs from the stamp two minutes ago to this start.
  const std::size_t at = body.find("\"daemon_gap_seconds\":");
  ASSERT_NE(at, std::string::npos) << body;
  const long gap = std::stol(body.substr(at + 21));
  EXPECT_GE(gap, 120);
  EXPECT_LT(gap, 180);
  // The stamp was renewed at start.
  EXPECT_LT(hookspool::GapSeconds(data, std::chrono::system_clock::now()).value_or(999), 60);
}

}  // namespace
}  // namespace tovra::cmd
