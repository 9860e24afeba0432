// End to end: "tovra daemon" in local mode judges the built hook program's
// Claude Code call and records it in the signed local audit log. A legacy
// cloud policy only observes: its blocking rule leaves the call allowed and
// the audit row carries its references. With hook enforcement on, a tool
// input the hook program had to cut is refused by the broker-off step in
// Claude Code's own deny shape. The test starts the daemon and the hook
// program itself and stops only what it started.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"

namespace tovra::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::tovra::cmd::testing::HookRun;

// One enabled legacy policy whose rule blocks the sample's command.
// A loopback port nobody holds now: the daemon's proxy and API ports of its
// own, since other daemons on this machine may hold the defaults.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

constexpr std::string_view kBlockingCache = R"({
  "policies": [
    {
      "id": "pol-echo", "org_id": "org-e2e", "name": "no echo", "description": "", "enabled": true,
      "rules": [{"id": "r-echo", "tool": "Bash", "agent": "*", "action": "block", "conditions": ["echo hello"]}],
      "priority": 1, "created_at": "2024-05-01T10:00:00Z", "updated_at": "2024-05-01T10:00:00Z"
    }
  ],
  "hash": "legacy-hash-1"
})";

class DaemonHookVerdictE2E : public testing::LocalDaemonE2E {
 protected:
  void SetUp() override {
    LocalDaemonE2E::SetUp();
    env_.UnsetEnv("TOVRA_HOOK_ENFORCE");
    env_.UnsetEnv("TOVRA_SCOPE_COMPILER");
    paths::ResetCacheForTest();
  }
  void TearDown() override {
    LocalDaemonE2E::TearDown();
    paths::ResetCacheForTest();
  }
  bool StartDaemon() {
    const auto cfg = env_.Path("config.yaml");
    testutil::WriteFile(cfg, "log_level: debug\n");
    return Start({"daemon", "--config", cfg.string(), "--port", std::to_string(FreePort()), "--api-port",
                  std::to_string(FreePort())});
  }
  // The hook program on one input, as Claude Code runs it.
  HookRun RunHook(const std::string& input) {
    const auto in = env_.Path("hook-input.json");
    testutil::WriteFile(in, input);
    HookRun r;
    r.code = testutil::RunWithInput(TOVRA_HOOK_BINARY, {"--claude", "--enforce", "--socket", sock_}, in,
                                    env_.Path("hook.out"), env_.Path("hook.err"), 30s);
    r.out = testutil::ReadFile(env_.Path("hook.out"));
    r.err = testutil::ReadFile(env_.Path("hook.err"));
    return r;
  }
  std::string Sample() { return testutil::ReadFile(std::string(TOVRA_HOOK_TESTDATA) + "/sample-pretooluse.json"); }
  // The audit log the daemon wrote, found under the temporary machine.
  std::string AuditPath() {
    for (const auto& e : std::filesystem::recursive_directory_iterator(env_.Path(""))) {
      if (e.path().filename() == "tovra.db") return e.path().string();
    }
    return "";
  }
  // Every row, after the daemon stopped; the chain verification's problem
  // lines go into *problems.
  std::vector<audit::Entry> Rows(std::vector<std::string>* problems) {
    const std::string path = AuditPath();
    if (path.empty()) return {};
    auto db = audit::OpenReadOnly(path);
    if (!db) return {};
    auto rows = audit::GetAll(**db);
    std::vector<audit::Entry> out = rows ? *rows : std::vector<audit::Entry>{};
    *problems = audit::VerifyAll(out, true).problems;
    (void)(*db)->Close();
    return out;
  }
  // The rows of hook frames.
  static std::vector<audit::Entry> HookRows(const std::vector<audit::Entry>& rows) {
    std::vector<audit::Entry> out;
    for (const audit::Entry& r : rows) {
      if (r.server_name == "agent_hook") out.push_back(r);
    }
    return out;
  }
};

TEST_F(DaemonHookVerdictE2E, LegacyPolicyOnlyObservesAndTheRowCarriesItsReferences) {
  testutil::WriteFile(paths::Join({paths::SystemDataDir(), "cloud_policies.json"}), std::string(kBlockingCache));
  ASSERT_TRUE(StartDaemon()) << Diagnose();
  const HookRun r = RunHook(Sample());
  EXPECT_EQ(r.code, 0) << r.err << Diagnose();
  EXPECT_THAT(r.out, IsEmpty());
  EXPECT_THAT(r.err, IsEmpty());
  ASSERT_TRUE(testutil::WaitForText(log_, "hook pack would_block: tool=Bash policy=pol-echo rule=r-echo", 10s))
      << Diagnose();
  ASSERT_EQ(Stop(), 0) << Diagnose();

  std::vector<std::string> problems;
  const std::vector<audit::Entry> rows = HookRows(Rows(&problems));
  EXPECT_THAT(problems, IsEmpty());
  ASSERT_EQ(rows.size(), 1u) << Diagnose();
  const audit::Entry& row = rows[0];
  EXPECT_EQ(row.verdict, "allow");
  EXPECT_EQ(row.tool_name, "tool:Bash");
  EXPECT_EQ(row.agent_name, "claude-code");
  EXPECT_THAT(row.tool_use_id.value_or(""), EndsWith(":hook-intent"));
  EXPECT_FALSE(row.signature.empty());
  ASSERT_TRUE(row.compliance_refs);
  EXPECT_THAT(*row.compliance_refs, HasSubstr("\"decision:would_block\""));
  EXPECT_THAT(*row.compliance_refs, HasSubstr("\"rule_id:r-echo\""));
  EXPECT_THAT(*row.compliance_refs, HasSubstr("\"policy_id:pol-echo\""));
  EXPECT_THAT(*row.compliance_refs, HasSubstr("\"policy_hash:"));
  EXPECT_THAT(row.arguments_json.value_or(""), HasSubstr("echo hello \\u003e out.txt"));
  EXPECT_THAT(testutil::ReadFile(err_), ::testing::Not(HasSubstr("tamper")));
}

TEST_F(DaemonHookVerdictE2E, EnforcedHookInputCutByTheHookIsRefusedInClaudeCodesShape) {
  env_.SetEnv("TOVRA_HOOK_ENFORCE", "1");
  ASSERT_TRUE(StartDaemon()) << Diagnose();
  // A command so long that the frame only fits with the tool input cut.
  std::string input = Sample();
  const std::string command = "echo hello > out.txt";
  const std::size_t at = input.find(command);
  ASSERT_NE(at, std::string::npos);
  input.replace(at, command.size(), "echo " + std::string(700000, 'a'));
  const HookRun r = RunHook(input);
  EXPECT_EQ(r.code, 2) << r.out << r.err << Diagnose();
  // The running approval runtime refuses to hold a call this large.
  EXPECT_THAT(r.err, HasSubstr("Tovra approval unavailable: the call's tool input is too large for an approval ("));
  EXPECT_THAT(r.err, HasSubstr(" bytes encoded, limit 65536). Your organization requires approval for this action."));
  EXPECT_THAT(r.out, IsEmpty());
  ASSERT_TRUE(testutil::WaitForText(log_, "hook input enforce/hold: input_not_fully_examined tool=Bash why=value_cut",
                                    10s))
      << Diagnose();
  ASSERT_EQ(Stop(), 0) << Diagnose();

  std::vector<std::string> problems;
  const std::vector<audit::Entry> rows = HookRows(Rows(&problems));
  EXPECT_THAT(problems, IsEmpty());
  ASSERT_EQ(rows.size(), 1u) << Diagnose();
  EXPECT_EQ(rows[0].verdict, "denied");
  EXPECT_THAT(rows[0].tool_use_id.value_or(""), EndsWith(":hook-intent"));
  ASSERT_TRUE(rows[0].compliance_refs);
  EXPECT_THAT(*rows[0].compliance_refs, HasSubstr("\"input_fidelity:partial\""));
  EXPECT_THAT(*rows[0].compliance_refs, HasSubstr("\"input_fidelity_reason:value_cut\""));
  EXPECT_THAT(testutil::ReadFile(err_), ::testing::Not(HasSubstr("tamper")));
}

}  // namespace
}  // namespace tovra::cmd
