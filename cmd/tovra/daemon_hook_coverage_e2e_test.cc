// End to end, in process: the hub built as the daemon command builds it, in
// local mode on a hook socket of its own. The built hook program's frames
// mark Claude Code seen by the coverage matcher; tool calls fed through the
// wire entry point (the forward proxy's tool-call lane has no caller yet)
// open a gap with its log line and audit row, and the session's next hook
// frame closes it within one sweep.
#include <signal.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/tovra/local_daemon_fixture.h"
#include "internal/audit/db.h"
#include "internal/audit/queries.h"
#include "internal/audit/verify.h"
#include "internal/crypto/warnings.h"
#include "internal/daemon/daemon_app.h"
#include "internal/daemon/daemon_build.h"
#include "internal/daemon/local_mode.h"
#include "internal/drops/default.h"
#include "internal/hookcoverage/coverage.h"
#include "internal/log/log.h"
#include "internal/paths/paths.h"
#include "internal/testutil/ports.h"

namespace tovra::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::string_view kSampleSession = "48aeeeac-c00a-438e-b380-9ea2606c380b";

class DaemonHookCoverageE2E : public testing::LocalDaemonE2E {
 protected:
  void SetUp() override {
    LocalDaemonE2E::SetUp();
    env_.UnsetEnv("TOVRA_LOG_FILE");
    env_.UnsetEnv("TOVRA_PPROF");
    env_.UnsetEnv("TOVRA_HOOK_ENFORCE");
    paths::ResetCacheForTest();
    daemon::ResetLocalModeFlagForTest();
    log::ResetForTesting();
    previous_warnings_ = crypto::SetWarningSink([](std::string_view) {});
  }
  void TearDown() override {
    crypto::SetWarningSink(std::move(previous_warnings_));
    log::SetWriter(nullptr);
    drops::ResetDefaultForTesting();
    paths::ResetCacheForTest();
    LocalDaemonE2E::TearDown();
  }
  testing::HookRun Hook(std::string_view session) {
    std::string input = testutil::ReadFile(std::string(TOVRA_HOOK_TESTDATA) + "/sample-pretooluse.json");
    input.replace(input.find(kSampleSession), kSampleSession.size(), session);
    const auto in = env_.Path("hook-in.json");
    testutil::WriteFile(in, input);
    testing::HookRun r;
    r.code = testutil::RunWithInput(TOVRA_HOOK_BINARY, {"--claude", "--socket", sock_}, in, env_.Path("hook.out"),
                                    env_.Path("hook.err"), 30s);
    r.err = testutil::ReadFile(env_.Path("hook.err"));
    return r;
  }
  // Up to 30 s: the hub starts its services in this process, beside a
  // suite that loads every core.
  bool WaitFor(const std::function<bool()>& f) {
    for (int i = 0; i < 1500; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool LogHas(std::string_view text) {
    for (const std::string& l : log::RecentLines(200)) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  crypto::WarningSink previous_warnings_;
};

TEST_F(DaemonHookCoverageE2E, FramesMarkSeenAndAWireGapOpensAndCloses) {
  daemon::StopEventQueue stops(daemon::kStopEventCapacity);
  std::ostringstream out, err;
  daemon::DaemonOptions o;
  o.version = "v-test";
  o.out = &out;
  o.err = &err;
  o.load_config = [](std::string_view) -> Result<cloud::DaemonConfig> { return cloud::DaemonConfig{}; };
  o.host_network = [](std::optional<bool>) { return netdetect::HostAddress{}; };
  o.stop_events = &stops;
  auto app = daemon::NewDaemonApp({"--port", std::to_string(testutil::FreeLoopbackPort()), "--api-port",
                                   std::to_string(testutil::FreeLoopbackPort())},
                                  o);
  ASSERT_TRUE(app) << app.error().Text();
  daemon::DaemonParts& parts = (*app)->parts();
  ASSERT_TRUE(parts.hook_cov);
  int code = -1;
  std::thread run([&] { code = (*app)->Run(); });
  // A failed assertion below still stops the hub and joins its thread, so
  // the test reports its failure instead of ending the whole program.
  struct StopOnExit {
    daemon::StopEventQueue& stops;
    std::thread& run;
    ~StopOnExit() {
      if (!run.joinable()) return;
      (void)stops.TrySend(daemon::StopEvent{.signo = SIGTERM});
      run.join();
    }
  } stop_on_exit{stops, run};
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(std::filesystem::symlink_status(sock_)); }));

  hookcoverage::Coverage& cov = *parts.hook_cov;
  const testing::HookRun first = Hook(kSampleSession);
  EXPECT_EQ(first.code, 0) << first.err;
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lk(cov.matcher().mu());
    return cov.matcher().seen.contains("claude-code");
  }));
  EXPECT_EQ(cov.Health().platforms, std::vector<std::string>{"claude-code"});

  // Three judged calls of another session, made 15 to 13 seconds ago, that
  // no hook frame answered.
  const std::string other = "0b0b0b0b-1111-4222-8333-444444444444";
  const std::string key = parts.cloud_session_uuid(other);
  for (int i = 0; i < 3; ++i) {
    hookcoverage::WireToolCall c;
    c.event_id = "toolu_wire_" + std::to_string(i);
    c.tool_name = "Bash";
    c.platform = "claude-code";
    c.from_response = true;
    c.timestamp = std::chrono::system_clock::now() - std::chrono::seconds(15 - i);
    parts.hook_lane.observe_coverage_wire(key, c);
  }
  EXPECT_EQ(cov.Health().open_gaps, 1);
  EXPECT_TRUE(LogHas("hook coverage gap: 3 tool call(s) seen on the wire with no hook frame within 10s (tools=Bash) "
                     "platform=claude-code session=" + key));

  const testing::HookRun second = Hook(other);
  EXPECT_EQ(second.code, 0) << second.err;
  ASSERT_TRUE(WaitFor([&] { return LogHas("hook coverage restored: platform=claude-code session=" + key); }));
  const hookcoverage::HookCoverageHealth h = cov.Health();
  EXPECT_EQ(h.open_gaps, 0);
  EXPECT_EQ(h.sessions_uncovered, 1u);
  EXPECT_EQ(h.gaps_recovered, 1u);
  EXPECT_EQ(h.calls_uncovered, 3u);
  EXPECT_THAT(parts.hook_lane.hook_coverage_health(), HasSubstr("\"sessions_uncovered\":1,\"open_gaps\":0"));

  ASSERT_EQ(stops.TrySend(daemon::StopEvent{.signo = SIGTERM}), task::SendResult::kSent);
  run.join();
  EXPECT_EQ(code, 0);
  parts.drop_counter->Stop();
  EXPECT_EQ(cov.Health().audit_rows_unwritten, 0u) << err.str();

  // The hub still holds its audit log: its batch writer may hold the rows.
  if (parts.audit_db) parts.audit_db->Flush();
  auto db = audit::OpenReadOnly(paths::SystemDataDir() + "/tovra.db");
  ASSERT_TRUE(db) << db.error().Text();
  auto rows = audit::GetAll(**db);
  ASSERT_TRUE(rows);
  EXPECT_THAT(audit::VerifyAll(*rows, true).problems, IsEmpty());
  std::vector<std::string> gaps;
  for (const audit::Entry& e : *rows) {
    if (e.server_name == "hook_coverage") gaps.push_back(e.method + " " + e.session_id.value_or(""));
  }
  (void)(*db)->Close();
  EXPECT_EQ(gaps, (std::vector<std::string>{"HOOK_COVERAGE_GAP_OPENED " + key, "HOOK_COVERAGE_GAP_CLOSED " + key}));
}

}  // namespace
}  // namespace tovra::cmd
