// End to end: the built daemon in local mode counts the console user's
// declared hook commands once for its trust boundary, and the built hook
// program's Claude Code calls each record one declared intent, which the
// local API's health record counts while the join lane stays idle (no
// endpoint event reaches this build).
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/tovra/local_daemon_fixture.h"
#include "internal/dashboard/loopback_get.h"
#include "internal/json/document.h"
#include "internal/testutil/ports.h"

namespace tovra::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class DaemonDetectionE2E : public testing::LocalDaemonE2E {
 protected:
  bool StartDaemon() {
    api_port_ = testutil::FreeLoopbackPort();
    return Start({"daemon", "--port", std::to_string(testutil::FreeLoopbackPort()), "--api-port",
                  std::to_string(api_port_)});
  }
  // The health record's ("divergence_attrition", "join_lane") values, once
  // the record answers.
  struct Attrition {
    std::uint64_t intents = 0, candidates = 0;
    std::string state, reason;
    bool ok = false;
  };
  Attrition Health() {
    Attrition a;
    auto got = dashboard::LoopbackGet(api_port_, "/health", "", 10s, 1 << 22);
    if (!got || got->status != 200) return a;
    auto doc = json::ParseOwned(got->body);
    if (!doc) return a;
    auto attrition = doc->Root().Find("divergence_attrition");
    auto lane = doc->Root().Find("join_lane");
    if (!attrition || !lane) return a;
    a.intents = attrition->Find("intents_recorded")->Uint64().value_or(0);
    a.candidates = attrition->Find("candidates_seen")->Uint64().value_or(0);
    a.state = std::string(lane->Find("state")->String());
    a.reason = std::string(lane->Find("reason")->String());
    a.ok = true;
    return a;
  }
  // One Claude Code call through the built hook program as the agent on
  // this host makes it: process ids of the host's own namespace, whatever
  // the machine the test runs on.
  testing::HookRun HostScopedHookCall() {
    const auto in = env_.Path("hook.in");
    const auto out = env_.Path("hook.out");
    const auto err = env_.Path("hook.err");
    testutil::WriteFile(in, testutil::ReadFile(std::string(TOVRA_HOOK_TESTDATA) + "/sample-pretooluse.json"));
    testing::HookRun r;
    r.code = testutil::RunWithInput(TOVRA_HOOK_BINARY,
                                    {"--claude", "--enforce", "--pid-scope", "host", "--socket", sock_}, in, out, err,
                                    std::chrono::seconds(10));
    r.out = testutil::ReadFile(out);
    r.err = testutil::ReadFile(err);
    return r;
  }
  std::string HealthBody() {
    auto got = dashboard::LoopbackGet(api_port_, "/health", "", 10s, 1 << 22);
    return got ? got->body : std::string("no /health");
  }
  int api_port_ = 0;
};

TEST_F(DaemonDetectionE2E, TheTrustBoundaryCountsTheDeclaredHookCommandsOnce) {
  const fs::path home = env_.Path("home");
  testutil::WriteFile(home / ".claude/settings.json",
                      R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[)"
                      R"({"type":"command","command":"/opt/hooks/pre.sh"},)"
                      R"({"type":"command","command":"bash $HOME/.claude/hooks/audit.sh"}]}]}})");
  env_.SetEnv("HOME", home.string());
  env_.UnsetEnv("SUDO_USER");
  ASSERT_TRUE(StartDaemon()) << Diagnose();
  const std::string log = testutil::ReadFile(log_);
  EXPECT_EQ(Count(log, "tier 0 trust boundary active: 2 declared harness hook command(s)"), 1) << Diagnose();
  EXPECT_EQ(Count(log, "tier 0 trust boundary active"), 1) << Diagnose();
  EXPECT_EQ(Stop(), 0) << Diagnose();
}

TEST_F(DaemonDetectionE2E, EachHookFrameThatDeclaresACommandRecordsOneIntent) {
  ASSERT_TRUE(StartDaemon()) << Diagnose();
  for (int i = 0; i < 2; ++i) {
    const testing::HookRun r = HostScopedHookCall();
    ASSERT_EQ(r.code, 0) << r.err << Diagnose();
  }
  // The recording drain runs after the verdicts went back.
  Attrition a;
  for (int i = 0; i < 100; ++i) {
    a = Health();
    if (a.ok && a.intents >= 2) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(a.ok) << Diagnose();
  EXPECT_EQ(a.intents, 2u) << HealthBody();
  EXPECT_EQ(a.candidates, 0u);
  EXPECT_EQ(a.state, "idle");
  EXPECT_EQ(a.reason, "no_candidates");
  EXPECT_EQ(Stop(), 0) << Diagnose();
}

}  // namespace
}  // namespace tovra::cmd
