// End to end: a daemon built with a pack key pair of the test build's own
// (generated at configure time, the public half pinned as a deployment pins
// its key) reloads a signed adoption record from its data folder at boot and
// judges the built hook program's Claude Code calls against it: an inherited
// rule in mode "enforce" denies, a plain rule only observes, and a record
// whose body changed is not reloaded, so the call is allowed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/tovra/local_daemon_fixture.h"
#include "internal/crypto/hex.h"
#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"
#include "internal/testutil/json_text.h"

namespace tovra::cmd {
namespace {

using testutil::JSONString;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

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

constexpr std::string_view kPackBody =
    R"({"schema":"tovra.pack.v1","tenant_id":"tenant-e2e","serial":5,"mode":"shadow","rules":[)"
    R"({"id":"msp-no-echo","title":"No echo","disposition":"would_block","match":{"command_contains":["echo hello"]},)"
    R"("origin":"partner:acme","mode":"enforce"},)"
    R"({"id":"no-listing","title":"No listing","disposition":"would_block","match":{"command_contains":["ls -la"]}}]})";

class DaemonPackVerdictE2E : public testing::LocalDaemonE2E {
 protected:
  void SetUp() override {
    LocalDaemonE2E::SetUp();
    env_.UnsetEnv("TOVRA_HOOK_ENFORCE");
    paths::ResetCacheForTest();
  }
  void TearDown() override {
    LocalDaemonE2E::TearDown();
    paths::ResetCacheForTest();
  }
  std::string Record(std::string_view name = "policy-pack-adopted.wire6.json") {
    return paths::Join({paths::SystemDataDir(), std::string(name)});
  }
  // Signs body with the test build's private key into the data folder.
  void Adopt(std::string_view body, std::string_view record = "policy-pack-adopted.wire6.json") {
    std::filesystem::create_directories(paths::SystemDataDir());
    const auto pack = env_.Path("pack.json");
    testutil::WriteFile(pack, std::string(body));
    const int rc = testutil::RunWithInput(
        "/usr/bin/python3",
        {TOVRA_SIGN_PACK, "--key", TOVRA_PACK_E2E_KEY, "--key-id", TOVRA_PACK_E2E_KEY_ID, pack.string(),
         Record(record)},
        "/dev/null", env_.Path("sign.out"), env_.Path("sign.err"), 30s);
    ASSERT_EQ(rc, 0) << testutil::ReadFile(env_.Path("sign.err"));
    ::chmod(Record(record).c_str(), 0600);
  }
  bool StartPackDaemon(const std::string& extra_config = "") {
    const auto cfg = env_.Path("config.yaml");
    testutil::WriteFile(cfg, "log_level: debug\npolicy_source: pack\n" + extra_config);
    pid_ = testutil::SpawnWithOutput(TOVRA_PACK_E2E_BINARY,
                                     {"daemon", "--config", cfg.string(), "--port", std::to_string(FreePort()),
                                      "--api-port", std::to_string(FreePort())},
                                     env_.Path("daemon.out"), err_);
    return pid_ > 0 && testutil::WaitForText(log_, "tovra:info daemon running: ", 30s) &&
           std::filesystem::exists(std::filesystem::symlink_status(sock_));
  }
  testing::HookRun Call(const std::string& command) {
    std::string input = testutil::ReadFile(std::string(TOVRA_HOOK_TESTDATA) + "/sample-pretooluse.json");
    const std::string sample = "echo hello > out.txt";
    input.replace(input.find(sample), sample.size(), command);
    return RunHook(input);
  }
  // The built hook program, enforcing, on one Claude Code input.
  testing::HookRun RunHook(const std::string& input) {
    const auto in = env_.Path("call.json");
    testutil::WriteFile(in, input);
    testing::HookRun r;
    r.code = testutil::RunWithInput(TOVRA_HOOK_BINARY, {"--claude", "--enforce", "--socket", sock_}, in,
                                    env_.Path("call.out"), env_.Path("call.err"), 30s);
    r.out = testutil::ReadFile(env_.Path("call.out"));
    r.err = testutil::ReadFile(env_.Path("call.err"));
    return r;
  }
};

TEST_F(DaemonPackVerdictE2E, AReloadedSignedPackEnforcesInheritedRulesAndObservesTheRest) {
  Adopt(kPackBody);
  ASSERT_TRUE(StartPackDaemon()) << Diagnose();
  EXPECT_THAT(testutil::ReadFile(log_), HasSubstr("reloaded the last signed policy pack from disk (serial=5"));

  const testing::HookRun denied = Call("echo hello > out.txt");
  EXPECT_EQ(denied.code, 2) << denied.out << denied.err << Diagnose();
  EXPECT_THAT(denied.err, HasSubstr("this action (Bash) was blocked by your organization's security policy (rule "
                                    "msp-no-echo). Nothing was executed."));
  EXPECT_THAT(denied.err, HasSubstr("set by your managed-service provider (acme)"));

  const testing::HookRun observed = Call("ls -la /tmp");
  EXPECT_EQ(observed.code, 0) << observed.err << Diagnose();
  EXPECT_THAT(observed.out, IsEmpty());
  EXPECT_THAT(observed.err, IsEmpty());
  ASSERT_TRUE(testutil::WaitForText(log_, "hook pack would_block: tool=Bash policy=policy-pack rule=no-listing", 10s))
      << Diagnose();
  EXPECT_THAT(testutil::ReadFile(log_),
              HasSubstr("hook pack ENFORCING block: tool=Bash policy=policy-pack rule=msp-no-echo"));
  ASSERT_EQ(Stop(), 0) << Diagnose();
}

// A valid record that others may read or write, or that another user owns,
// is not reloaded: the host holds no pack and the call is allowed.
TEST_F(DaemonPackVerdictE2E, ARecordOthersCanReachOrOwnIsRefusedAtBoot) {
  struct Case {
    mode_t mode;
    uid_t owner;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{{0644, 0, "mode 0644 gives group or other access (want 0600)"},
                                         {0666, 65534, "owned by uid 65534, not the daemon's uid 0"}}) {
    SCOPED_TRACE(c.reason);
    Adopt(kPackBody);
    ASSERT_EQ(::chown(Record().c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(Record().c_str(), c.mode), 0);
    std::filesystem::remove(log_);
    ASSERT_TRUE(StartPackDaemon()) << Diagnose();
    const std::string log = testutil::ReadFile(log_);
    EXPECT_THAT(log, HasSubstr("policy pack adoption record " + Record() + " refused at boot: " + c.reason));
    EXPECT_THAT(log, Not(HasSubstr("reloaded the last signed policy pack from disk")));
    const testing::HookRun r = Call("echo hello > out.txt");
    EXPECT_EQ(r.code, 0) << r.err << Diagnose();
    ASSERT_EQ(Stop(), 0) << Diagnose();
    std::filesystem::remove(Record());
  }
}

// One byte of the body inside the record changes: the signature no longer
// covers it.
void CorruptRecordBody(const std::string& path) {
  std::string record = testutil::ReadFile(path);
  const std::string key = "\"pack_b64\": \"";
  const std::size_t from = record.find(key);
  ASSERT_NE(from, std::string::npos) << record;
  const std::size_t start = from + key.size();
  const std::size_t end = record.find('"', start);
  auto body = crypto::Base64Decode(record.substr(start, end - start));
  ASSERT_TRUE(body);
  const std::size_t at = body->find("msp-no-echo");
  ASSERT_NE(at, std::string::npos);
  (*body)[at] = 'n';
  record.replace(start, end - start, crypto::Base64Encode(*body));
  testutil::WriteFile(path, record);
  ::chmod(path.c_str(), 0600);
}

TEST_F(DaemonPackVerdictE2E, ARecordWhoseBodyChangedIsNotReloadedAndTheCallIsAllowed) {
  Adopt(kPackBody);
  CorruptRecordBody(Record());
  ASSERT_TRUE(StartPackDaemon()) << Diagnose();
  EXPECT_THAT(testutil::ReadFile(log_), Not(HasSubstr("reloaded the last signed policy pack from disk")));
  const testing::HookRun r = Call("echo hello > out.txt");
  EXPECT_EQ(r.code, 0) << r.err << Diagnose();
  EXPECT_THAT(r.err, IsEmpty());
  ASSERT_EQ(Stop(), 0) << Diagnose();
}

// A wire record of serial 9 that no longer verifies beside a valid legacy
// record of serial 7: the floor of 9 refuses 7 as a rollback, and the host
// holds no pack.
TEST_F(DaemonPackVerdictE2E, ABrokenNewerRecordFloorsAnOlderValidOneAndNothingIsHeld) {
  std::string nine(kPackBody);
  nine.replace(nine.find("\"serial\":5"), 10, "\"serial\":9");
  Adopt(nine);
  CorruptRecordBody(Record());
  std::string seven(kPackBody);
  seven.replace(seven.find("\"serial\":5"), 10, "\"serial\":7");
  Adopt(seven, "policy-pack-adopted.json");
  ASSERT_TRUE(StartPackDaemon()) << Diagnose();
  EXPECT_THAT(testutil::ReadFile(log_), HasSubstr("this host holds NO pack"));
  EXPECT_THAT(testutil::ReadFile(log_), Not(HasSubstr("reloaded the last signed policy pack from disk")));
  const testing::HookRun r = Call("echo hello > out.txt");
  EXPECT_EQ(r.code, 0) << r.err << Diagnose();
  ASSERT_EQ(Stop(), 0) << Diagnose();
}

// A "would_ask" rule that records unreadable arguments, met through a
// dynamic argument, leaves one settled exec-confirmation row (no exec lane on
// this build).
TEST_F(DaemonPackVerdictE2E, AFindingOnAnUnreadableArgumentLeavesOneSettledExecConfirmRow) {
  Adopt(R"({"schema":"tovra.pack.v1","tenant_id":"tenant-e2e","serial":6,"mode":"shadow","rules":[)"
        R"({"id":"git.force","title":"Force push","disposition":"would_ask","unreadable_args":"record",)"
        R"("match":{"command_words":[{"programs":["git"],"args_any":["--force"]}]}}]})");
  ASSERT_TRUE(StartPackDaemon("file_telemetry:\n  exec_confirm: on\n")) << Diagnose();
  const testing::HookRun r = Call("git push $REMOTE");
  EXPECT_EQ(r.code, 0) << r.err << Diagnose();
  ASSERT_TRUE(testutil::WaitForText(log_, "hook pack would_flag: tool=Bash policy=policy-pack rule=git.force", 10s))
      << Diagnose();
  ASSERT_EQ(Stop(), 0) << Diagnose();
  const std::string ledger = paths::Join({paths::SystemDataDir(), "exec-confirm.db"});
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(ledger.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << ledger;
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT rule_id, outcome FROM exec_confirmations", -1, &st, nullptr), SQLITE_OK)
      << sqlite3_errmsg(raw);
  std::vector<std::string> rows;
  while (sqlite3_step(st) == SQLITE_ROW) {
    rows.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + "/" +
                   reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
  }
  sqlite3_finalize(st);
  sqlite3_close(raw);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_THAT(rows[0], ::testing::StartsWith("git.force/"));
  EXPECT_THAT(rows[0], Not(::testing::EndsWith("/pending")));
}

// Script read in shadow mode: a script run leaves one ledger row, ended
// "unsupported_os" (no body reader on this build), and the verdict is the
// pack's own.
TEST_F(DaemonPackVerdictE2E, ScriptReadInShadowModeRecordsOneRowPerScriptRun) {
  Adopt(kPackBody);
  ASSERT_TRUE(StartPackDaemon("script_read:\n  mode: shadow\n")) << Diagnose();
  EXPECT_THAT(testutil::ReadFile(log_),
              HasSubstr("script read: shadow (script_read.mode); raise_effect shadow: body evaluated, nothing applied; "
                        "ledger "));
  const testing::HookRun r = Call("bash run.sh");
  EXPECT_EQ(r.code, 0) << r.err << Diagnose();
  ASSERT_EQ(Stop(), 0) << Diagnose();
  const std::string ledger = paths::Join({paths::SystemDataDir(), "exec-confirm.db"});
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(ledger.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << ledger;
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT reason FROM exec_confirmations WHERE kind = 'script_read'", -1, &st,
                               nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(raw);
  std::vector<std::string> reasons;
  while (sqlite3_step(st) == SQLITE_ROW) reasons.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(raw);
  EXPECT_EQ(reasons, std::vector<std::string>{"unsupported_os"});
}


// A pack whose enforced rules guard ~/.ssh against writes by the file tools
// and against shell commands that touch it, and any file named out.txt.
constexpr std::string_view kPathPackBody =
    R"({"schema":"tovra.pack.v1","tenant_id":"tenant-e2e","serial":8,"mode":"shadow","rules":[)"
    R"({"id":"ssh.file-writes","title":"No writes under ~/.ssh","disposition":"would_block",)"
    R"("match":{"tools":["Write","Edit","MultiEdit"],"path_prefixes":["~/.ssh/"]},)"
    R"("origin":"partner:acme","mode":"enforce"},)"
    R"({"id":"ssh.shell","title":"No shell under ~/.ssh","disposition":"would_block",)"
    R"("match":{"tools":["Bash"],"path_prefixes":["~/.ssh/"]},"origin":"partner:acme","mode":"enforce"},)"
    R"({"id":"out-txt","title":"No out.txt","disposition":"would_block","match":{"path_suffixes":["/out.txt"]},)"
    R"("origin":"partner:acme","mode":"enforce"}]})";

class DaemonPackPathsE2E : public DaemonPackVerdictE2E {
 protected:
  // One PreToolUse call of tool with input (a JSON object) from cwd.
  testing::HookRun Tool(std::string_view tool, const std::string& input, const std::string& cwd) {
    const std::string body = "{\"session_id\":\"paths-e2e\",\"hook_event_name\":\"PreToolUse\",\"cwd\":" +
                             JSONString(cwd) + ",\"tool_name\":" + JSONString(tool) + ",\"tool_input\":" + input +
                             ",\"tool_use_id\":\"toolu_paths_" + std::to_string(++calls_) + "\"}";
    return RunHook(body);
  }
  int calls_ = 0;
};

TEST_F(DaemonPackPathsE2E, PathRulesMeetTheRealPathsThatFileToolsAndRedirectionsWouldTouch) {
  const std::filesystem::path home = std::getenv("HOME");
  const std::filesystem::path project = env_.Path("project");
  std::filesystem::create_directories(home / ".ssh");
  std::filesystem::create_directories(project);
  testutil::WriteFile(home / ".ssh/id_ed25519.pub", "ssh-ed25519 AAAA test\n");
  std::filesystem::create_directory_symlink(home / ".ssh", project / "sshlink");
  Adopt(kPathPackBody);
  ASSERT_TRUE(StartPackDaemon()) << Diagnose();

  struct Case {
    std::string tool;
    std::string input;
    std::string rule;  // the rule that blocks; empty: allowed
  };
  const std::string write = R"({"content":"k\n","file_path":)";
  const std::vector<Case> cases = {
      {"Write", write + JSONString("~/.ssh/authorized_keys") + "}", "ssh.file-writes"},
      {"Write", write + JSONString("sshlink/new_key") + "}", "ssh.file-writes"},
      {"Write", write + JSONString("out.txt") + "}", "out-txt"},
      {"Bash", R"({"command":"echo hello > out.txt"})", "out-txt"},
      {"Bash", R"({"command":"cd ~/.ssh && echo k >> authorized_keys"})", "ssh.shell"},
      {"Bash", R"({"command":"echo hello > notes.txt"})", ""},
      {"Read", R"({"file_path":)" + JSONString((home / ".ssh/id_ed25519.pub").string()) + "}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.input);
    const testing::HookRun r = Tool(c.tool, c.input, project.string());
    if (c.rule.empty()) {
      EXPECT_EQ(r.code, 0) << r.err << Diagnose();
      EXPECT_THAT(r.err, IsEmpty());
    } else {
      EXPECT_EQ(r.code, 2) << r.out << r.err << Diagnose();
      EXPECT_THAT(r.err, HasSubstr("(rule " + c.rule + ")"));
    }
  }
  ASSERT_EQ(Stop(), 0) << Diagnose();

  // Every call left its audit row, the denied ones as denied.
  const std::string db = paths::Join({paths::SystemDataDir(), "tovra.db"});
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << db;
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw,
                               "SELECT tool_name, verdict FROM audit_log WHERE server_name = 'agent_hook' "
                               "ORDER BY id",
                               -1, &st, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(raw);
  std::vector<std::string> rows;
  while (sqlite3_step(st) == SQLITE_ROW) {
    rows.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + " " +
                   reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
  }
  sqlite3_finalize(st);
  sqlite3_close(raw);
  ASSERT_EQ(rows.size(), cases.size()) << ::testing::PrintToString(rows);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(rows[i], "tool:" + cases[i].tool + (cases[i].rule.empty() ? " allow" : " denied")) << i;
  }
}

}  // namespace
}  // namespace tovra::cmd
