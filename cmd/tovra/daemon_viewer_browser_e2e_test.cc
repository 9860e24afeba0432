// End to end: the viewer page of "tovra daemon" in local mode, in headless
// Chromium. One Claude Code call goes through the built hook program; the
// daemon's own "/viewer", opened with the daemon's token, lists that call in
// its audit table.
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/tovra/local_daemon_fixture.h"
#include "internal/dashboard/loopback_get.h"
#include "internal/json/document.h"
#include "internal/json/writer.h"
#include "internal/testutil/child_process.h"
#include "internal/testutil/ports.h"

namespace tovra::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class DaemonViewerInChromiumE2E : public testing::LocalDaemonE2E {
 protected:
  std::string Token() {
    std::string t = testutil::ReadFile(env_.Path("ProgramData/Tovra/data/dashboard-token"));
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  }
  int api_port_ = testutil::FreeLoopbackPort();
};

TEST_F(DaemonViewerInChromiumE2E, AuditTableShowsTheHookCall) {
  ASSERT_TRUE(Start({"daemon", "--port", std::to_string(testutil::FreeLoopbackPort()), "--api-port",
                     std::to_string(api_port_)}))
      << Diagnose();
  const testing::HookRun hook = HookCall();
  ASSERT_EQ(hook.code, 0) << hook.err << Diagnose();

  // The hook's row as the API lists it, once the daemon has stored it.
  const std::string bearer = "Bearer " + Token();
  std::optional<json::Document> doc;
  for (int i = 0; i < 100 && !doc; ++i) {
    auto audit = dashboard::LoopbackGet(api_port_, "/api/audit?tool=Bash", bearer, 10s, 1 << 20);
    ASSERT_TRUE(audit) << audit.error().Text();
    ASSERT_EQ(audit->status, 200) << audit->body;
    if (audit->body.find("\"entries\":null") == std::string::npos) {
      auto parsed = json::ParseOwned(audit->body);
      ASSERT_TRUE(parsed) << audit->body;
      doc = std::move(*parsed);
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(doc) << "no audit row of the hook call" << Diagnose();
  const auto entries = doc->Root().FindExact("entries")->Elements();
  ASSERT_EQ(entries.size(), 1u);
  const json::Value row = entries[0];
  EXPECT_EQ(row.FindExact("ServerName")->String(), "agent_hook");
  EXPECT_EQ(row.FindExact("ToolName")->String(), "tool:Bash");
  // The arguments are stored as JSON text with markup characters escaped.
  const std::string command = "\"command\":\"echo hello \\u003e out.txt\"";
  EXPECT_THAT(std::string(row.FindExact("ArgumentsJSON")->String()), HasSubstr(command));

  json::Writer want;
  want.BeginObject();
  want.StringField("tool", "tool:Bash");
  want.StringField("args", command);
  want.StringField("dir", std::string(row.FindExact("Direction")->String()));
  want.StringField("agent", std::string(row.FindExact("AgentName")->String()));
  want.StringField("verdict", std::string(row.FindExact("Verdict")->String()));
  want.EndObject();

  env_.SetEnv("TOVRA_PLAYWRIGHT_CORE", TOVRA_PLAYWRIGHT_CORE);
  env_.SetEnv("TOVRA_CHROMIUM", TOVRA_CHROMIUM);
  testutil::WriteFile(env_.Path("browser.in"), "");
  const int code = testutil::RunWithInput(
      TOVRA_NODE,
      {TOVRA_VIEWER_AUDIT_ROW_SCRIPT, "http://127.0.0.1:" + std::to_string(api_port_), Token(), *want.Finish()},
      env_.Path("browser.in"), env_.Path("browser.out"), env_.Path("browser.err"), 90s);
  const std::string out = testutil::ReadFile(env_.Path("browser.out"));
  EXPECT_EQ(code, 0) << out << testutil::ReadFile(env_.Path("browser.err")) << Diagnose();
  EXPECT_THAT(out, HasSubstr("ok - the audit table shows the hook call's row"));
  EXPECT_EQ(Stop(), 0) << Diagnose();
}

}  // namespace
}  // namespace tovra::cmd
