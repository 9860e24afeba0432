// End to end: "tovra daemon" in local mode builds the agent-session tracker
// and the process scanner service and attributes hook frames from the built
// tovra-hook (fed Claude Code's captured input) through the tracker. Frames
// the test itself sends come from no agent: no session exists and
// "end-active-sessions" ends nothing. A fake Claude Code (a copy of a shell
// named claude, a child of this test) that runs the hook directly, through
// /bin/sh -c and from a grandchild gets a root minted on its first frame;
// every hook row names that session, a subagent's frame gets
// its child session, and at SIGTERM "end-active-sessions" ends the session.
#include <filesystem>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/tovra/local_daemon_fixture.h"
#include "internal/audit/db.h"
#include "internal/audit/queries.h"
#include "internal/testutil/own_child.h"
#include "internal/testutil/ports.h"
#include "internal/unisession/session_ids.h"

namespace tovra::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class DaemonSessionsE2E : public testing::LocalDaemonE2E {
 protected:
  bool Start() {
    const auto cfg = env_.Path("config.yaml");
    testutil::WriteFile(cfg, "log_level: debug\n");
    return LocalDaemonE2E::Start(testutil::WithFreeDaemonPorts({"daemon", "--config", cfg.string()}));
  }
  fs::path FindAuditDB() {
    for (const auto& e : fs::recursive_directory_iterator(env_.root())) {
      if (e.path().filename() == "tovra.db") return e.path();
    }
    return {};
  }
};

TEST_F(DaemonSessionsE2E, FramesFromNoAgentMakeNoSessionAndNothingToEndAtShutdown) {
  ASSERT_TRUE(Start()) << Diagnose();
  EXPECT_THAT(testutil::ReadFile(log_), HasSubstr("starting service: scanner")) << Diagnose();
  for (const char* sample : {"sample-pretooluse.json", "sample-posttooluse.json", "sample-pretooluse.json"}) {
    const testing::HookRun r = HookCall(sample);
    EXPECT_EQ(r.code, 0) << sample << ": " << r.err;
    EXPECT_EQ(r.out, "") << sample;
    EXPECT_EQ(r.err, "") << sample;
  }
  EXPECT_EQ(Spooled(), "") << "the daemon answered every call" << Diagnose();

  ASSERT_EQ(Stop(), 0) << Diagnose();
  const std::string log = testutil::ReadFile(log_);
  const std::size_t signal_at = log.find("received signal terminated");
  ASSERT_NE(signal_at, std::string::npos) << log;
  EXPECT_NE(log.find("end-active-sessions", signal_at), std::string::npos) << log;
  EXPECT_NE(log.find("stopping service: scanner", signal_at), std::string::npos) << log;
  // The anchor was this test, no agent: no session was created or ended.
  EXPECT_THAT(log, Not(HasSubstr("unisession: session_start")));
  EXPECT_THAT(log, Not(HasSubstr("root minted")));
  EXPECT_THAT(log, Not(HasSubstr("session ended at shutdown")));
}

TEST_F(DaemonSessionsE2E, AnAgentsFramesShareItsMintedSessionAndShutdownEndsIt) {
  ASSERT_TRUE(Start()) << Diagnose();
  const std::string testdata = TOVRA_HOOK_TESTDATA;
  const fs::path pre = env_.Path("agent/pre.json");
  testutil::WriteFile(pre, testutil::ReadFile(testdata + "/sample-pretooluse.json"));
  // The same call made inside a subagent: Claude Code adds its id and type.
  std::string sub_text = testutil::ReadFile(pre);
  sub_text.insert(sub_text.rfind('}'), ",\"agent_id\":\"a5f1c0de9\",\"agent_type\":\"general-purpose\"");
  const fs::path sub = env_.Path("agent/sub.json");
  testutil::WriteFile(sub, sub_text);

  // One hook call: its output, error text and exit code land in files named
  // after tag. The agent runs on this host (the machine may itself be a
  // container, which the hook would otherwise take its processes to be in). escape_status protects the exit code's expansion from an
  // enclosing double-quoted shell word.
  auto call = [&](const std::string& tag, const fs::path& in, bool escape_status) {
    const std::string base = env_.Path("agent/" + tag).string();
    return std::string(TOVRA_HOOK_BINARY) + " --claude --enforce --pid-scope host --socket " + sock_ + " < " + in.string() + " > " +
           base + ".out 2> " + base + ".err; echo " + (escape_status ? "\\$?" : "$?") + " > " + base + ".code";
  };
  const std::string done = env_.Path("agent/done").string();
  const std::string script = call("direct", pre, false) + "\n" +                                      //
                             "/bin/sh -c '" + call("shell", pre, false) + "'\n" +                     //
                             "/bin/sh -c \"/bin/sh -c '" + call("grandchild", pre, true) + "'; :\"\n" +  //
                             call("subagent", sub, false) + "\n" +                                     //
                             ": > " + done + "\nread x\n";
  const fs::path claude = env_.Path("agent/bin/claude");
  testutil::CopyProgram("/bin/sh", claude);
  testutil::OwnChild agent(claude.string(), {"claude", "-c", script});
  ASSERT_TRUE(testutil::WaitUntil([&] { return fs::exists(done); })) << Diagnose();
  for (const char* tag : {"direct", "shell", "grandchild", "subagent"}) {
    const std::string base = env_.Path(std::string("agent/") + tag).string();
    EXPECT_EQ(testutil::ReadFile(base + ".code"), "0\n") << tag << ": " << testutil::ReadFile(base + ".err");
    EXPECT_EQ(testutil::ReadFile(base + ".out"), "") << tag;
    EXPECT_EQ(testutil::ReadFile(base + ".err"), "") << tag;
  }
  EXPECT_EQ(Spooled(), "") << "the daemon answered every call" << Diagnose();

  // The first frame minted the agent's root.
  const std::string log = testutil::ReadFile(log_);
  std::smatch m;
  const std::regex minted("unisession: root minted on first telemetry pid=" + std::to_string(agent.pid()) +
                          " platform=claude-code local_id=(" + std::to_string(agent.pid()) + "-[0-9]+)");
  ASSERT_TRUE(std::regex_search(log, m, minted)) << Diagnose();
  const std::string local_id = m[1];

  ASSERT_EQ(Stop(), 0) << Diagnose();
  const std::string after = testutil::ReadFile(log_);
  const std::size_t signal_at = after.find("received signal terminated");
  ASSERT_NE(signal_at, std::string::npos) << after;
  const std::size_t step_at = after.find("end-active-sessions", signal_at);
  ASSERT_NE(step_at, std::string::npos) << after;
  EXPECT_NE(after.find("unisession: session ended at shutdown pid=" + std::to_string(agent.pid()) +
                           " platform=claude-code local_id=" + local_id,
                       step_at),
            std::string::npos)
      << after;
  EXPECT_EQ(after.find("unisession: root minted", after.find(m[0]) + 1), std::string::npos)
      << "one root for every frame" << after;

  // The subagent's frame opened its child session under the root.
  EXPECT_NE(after.find("subagent: hook frame of agent a5f1c0de9 (general-purpose) opened child session " + local_id +
                       "#agent:a5f1c0de9 under session " + local_id),
            std::string::npos)
      << after;

  // Every hook row names the tracked session (its sender), not the payload's
  // session id.
  const fs::path db_path = FindAuditDB();
  ASSERT_FALSE(db_path.empty()) << Diagnose();
  {
    auto db = audit::OpenReadOnly(db_path.string());
    ASSERT_TRUE(db) << db.error().Text();
    auto rows = audit::GetAll(**db);
    ASSERT_TRUE(rows) << rows.error().Text();
    int hook_rows = 0;
    for (const audit::Entry& e : *rows) {
      if (e.server_name != "agent_hook") continue;
      ++hook_rows;
      EXPECT_EQ(e.session_id.value_or(""), local_id) << e.tool_name.value_or("");
    }
    EXPECT_EQ(hook_rows, 4) << Diagnose();
    (void)(*db)->Close();
  }
}

}  // namespace
}  // namespace tovra::cmd
