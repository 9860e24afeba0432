// End to end: with no daemon the built hook program allows Claude Code's
// call and spools it as unevaluated; "tovra daemon" in local mode drains it
// at start into one signed "HOOK_UNEVALUATED_DRAINED" row that carries the
// gap measured from the previous daemon's heartbeat stamp.
#include <sys/stat.h>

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
#include "internal/hookspool/spool_dir.h"
#include "internal/paths/paths.h"
#include "internal/testutil/ports.h"
#include "internal/testutil/run_as.h"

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

// Another account made the user's spool file before the user's first row
// (uid 65534, writable by all). The hook's rows go to a fresh file of the
// user's own instead; the daemon counts every one of them into its row and
// names the squatted file in its log.
TEST_F(DaemonUnevaluatedE2E, SquattedSpoolNameLosesNoRowAndIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run another account";
  ASSERT_TRUE(hookspool::EnsureDir(spool_.string()));
  for (std::filesystem::path p = spool_.parent_path(); p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) ::chmod(p.c_str(), (st.st_mode & 07777) | 0005);
  }
  const std::string squatted = (spool_ / (hookspool::FileBase(hookspool::CurrentUserName()) + ".jsonl")).string();
  const auto squat_dir = env_.Path("squat");
  std::filesystem::create_directories(squat_dir);
  const testutil::RunOutcome squat =
      testutil::RunAs(testutil::kNobody, {"/bin/sh", "-c", "umask 0 && : > \"$1\"", "sh", squatted},
                      {"PATH=/usr/bin:/bin"}, squat_dir);
  ASSERT_EQ(squat.code, 0) << squat.err;
  struct stat st {};
  ASSERT_EQ(::lstat(squatted.c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, testutil::kNobody);

  constexpr int kCalls = 3;
  for (int i = 0; i < kCalls; ++i) {
    const testing::HookRun r = HookCall();
    EXPECT_EQ(r.code, 0) << r.err;
  }
  EXPECT_EQ(testutil::ReadFile(squatted), "") << "nothing written to another account's file";

  const auto cfg = env_.Path("config.yaml");
  testutil::WriteFile(cfg, "log_level: info\n");
  ASSERT_TRUE(Start({"daemon", "--config", cfg.string(), "--port", std::to_string(testutil::FreeLoopbackPort()),
                     "--api-port", std::to_string(testutil::FreeLoopbackPort())}))
      << Diagnose();
  ASSERT_TRUE(testutil::WaitForText(log_, "hook unevaluated: 3 tool call(s) ran without a verdict before this daemon",
                                    10s))
      << Diagnose();
  ASSERT_EQ(Stop(), 0) << Diagnose();
  const std::string log = testutil::ReadFile(log_);
  const std::string named = "hook unevaluated: spool file " + squatted + " is owned by uid 65534";
  const std::size_t at = log.find(named);
  ASSERT_NE(at, std::string::npos) << Diagnose();
  EXPECT_EQ(log.find(named, at + 1), std::string::npos) << Diagnose();

  auto db = audit::OpenReadOnly(paths::SystemDataDir() + "/tovra.db");
  ASSERT_TRUE(db) << db.error().Text();
  auto rows = audit::GetAll(**db);
  (void)(*db)->Close();
  ASSERT_TRUE(rows);
  std::vector<std::string> drained;
  for (const audit::Entry& e : *rows) {
    if (e.method == "HOOK_UNEVALUATED_DRAINED") drained.push_back(e.arguments_json.value_or(""));
  }
  ASSERT_EQ(drained.size(), 1u) << Diagnose();
  EXPECT_THAT(drained[0], HasSubstr(R"("by_reason":{"dead_socket":3,"expiry":0,"refused_frame":0},"rows":3,)"));
  ASSERT_EQ(::lstat(squatted.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, testutil::kNobody) << "the squatted file is left as it is";
}

}  // namespace
}  // namespace tovra::cmd
