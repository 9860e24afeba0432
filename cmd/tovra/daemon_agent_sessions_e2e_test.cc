// End to end: "tovra daemon" in local mode with agent identification, the
// subagent router and its park wired in. Frames from the built tovra-hook
// (Claude Code's captured input, with and without a subagent id) are
// answered as before, no agent-identification row is written (the tracker
// holds no tree on this build), and SIGTERM runs the park flush and ends
// cleanly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/tovra/local_daemon_fixture.h"
#include "internal/audit/db.h"
#include "internal/audit/queries.h"
#include "internal/testutil/ports.h"

namespace tovra::cmd {
namespace {

using ::testing::HasSubstr;

int FreePort() { return testutil::FreeLoopbackPort(); }

class DaemonAgentSessionsE2E : public testing::LocalDaemonE2E {
 protected:
  bool Start() {
    const auto cfg = env_.Path("config.yaml");
    testutil::WriteFile(cfg, "log_level: debug\n");
    return LocalDaemonE2E::Start({"daemon", "--config", cfg.string(), "--port", std::to_string(FreePort()),
                                  "--api-port", std::to_string(FreePort())});
  }
  // Claude Code's captured PreToolUse input as a subagent's call: the same
  // object with the agent id and type Claude Code adds inside a subagent.
  testing::HookRun SubagentCall() {
    std::string in = testutil::ReadFile(std::string(TOVRA_HOOK_TESTDATA) + "/sample-pretooluse.json");
    const std::size_t end = in.rfind('}');
    in.insert(end, ",\"agent_id\":\"a5f1c0de9\",\"agent_type\":\"general-purpose\"");
    const auto path = env_.Path("subagent.in");
    testutil::WriteFile(path, in);
    const auto out = env_.Path("subagent.out");
    const auto err = env_.Path("subagent.err");
    testing::HookRun r;
    r.code = testutil::RunWithInput(TOVRA_HOOK_BINARY, {"--claude", "--enforce", "--socket", sock_}, path, out, err,
                                    std::chrono::seconds(10));
    r.out = testutil::ReadFile(out);
    r.err = testutil::ReadFile(err);
    return r;
  }
  std::filesystem::path FindAuditDB() {
    for (const auto& e : std::filesystem::recursive_directory_iterator(env_.root())) {
      if (e.path().filename() == "tovra.db") return e.path();
    }
    return {};
  }
};

TEST_F(DaemonAgentSessionsE2E, FramesAnsweredNoIdentificationRowAndTheParkFlushedAtShutdown) {
  ASSERT_TRUE(Start()) << Diagnose();
  EXPECT_THAT(testutil::ReadFile(log_), HasSubstr("process identity registry active")) << Diagnose();
  for (int i = 0; i < 2; ++i) {
    const testing::HookRun plain = HookCall("sample-pretooluse.json");
    EXPECT_EQ(plain.code, 0) << plain.err;
    EXPECT_EQ(plain.out, "");
    EXPECT_EQ(plain.err, "");
    const testing::HookRun sub = SubagentCall();
    EXPECT_EQ(sub.code, 0) << sub.err;
    EXPECT_EQ(sub.out, "");
    EXPECT_EQ(sub.err, "");
  }
  const testing::HookRun post = HookCall("sample-posttooluse.json");
  EXPECT_EQ(post.code, 0) << post.err;
  EXPECT_EQ(Spooled(), "") << "the daemon answered every call" << Diagnose();

  ASSERT_EQ(Stop(), 0) << Diagnose();
  const std::string log = testutil::ReadFile(log_);
  const std::size_t signal_at = log.find("received signal terminated");
  ASSERT_NE(signal_at, std::string::npos) << log;
  EXPECT_NE(log.find("proxy-tool-call-park-flush", signal_at), std::string::npos) << log;
  EXPECT_THAT(log, ::testing::Not(HasSubstr("agentident: adopted")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("agentident: audit")));

  // The audit store the rows would be in (the local API server's tovra.db).
  const std::filesystem::path db_path = FindAuditDB();
  ASSERT_FALSE(db_path.empty()) << Diagnose();
  {
    auto db = audit::OpenReadOnly(db_path.string());
    ASSERT_TRUE(db) << db.error().Text();
    auto rows = audit::GetAll(**db);
    ASSERT_TRUE(rows) << rows.error().Text();
    for (const audit::Entry& e : *rows) EXPECT_NE(e.server_name, "agentident") << e.method;
    (void)(*db)->Close();
  }
}

}  // namespace
}  // namespace tovra::cmd
