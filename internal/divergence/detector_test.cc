#include "internal/divergence/detector.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/divergence/own_hook.h"
#include "internal/divergence/trust_oracle.h"
#include "internal/testutil/temp_env.h"

namespace tovra::divergence {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEd25519Blob = "AAAAC3NzaC1lZDI1NTE5AAAAIEFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFB";

DeclaredIntent Intent(std::string tool, std::vector<std::string> paths = {}, std::string command = "") {
  DeclaredIntent d;
  d.ToolUseID = "tu";
  d.SessionID = "sess";
  d.AgentID = "claude-code";
  d.PID = 10;
  d.ToolName = std::move(tool);
  d.DeclaredPaths = std::move(paths);
  d.DeclaredCommand = std::move(command);
  return d;
}

class DetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pub_ = env_.Path("Users/a/.ssh/id.pub").string();
    testutil::WriteFile(pub_, "ssh-ed25519 " + std::string(kEd25519Blob) + " me@host\n");
    dir_ = env_.Path("Users/a/project/out").string();
    fs::create_directories(dir_);
  }
  void TearDown() override { SetTrustOracle(nullptr); }
  // The ledger balances and holds exactly what the cases booked.
  void ExpectBalanced(std::uint64_t candidates) {
    const AttritionStats s = ledger_.Attrition();
    EXPECT_TRUE(s.balances);
    EXPECT_EQ(s.candidates_seen, candidates);
  }
  testutil::TempEnv env_;
  std::string pub_, dir_;
  AttritionLedger ledger_;
};

TEST_F(DetectorTest, EachRuleWithItsScoreOrGate) {
  struct Case {
    std::string name;
    std::optional<DeclaredIntent> intent;
    std::string path, action;
    std::string type;  // empty: a discard
    std::int64_t score = 0;
    std::string severity;
    std::string gate;
  };
  const std::string key = "/Users/a/.ssh/id_rsa";
  const std::vector<Case> cases = {
      {"no intent", std::nullopt, "/x", "FILE_READ", "", 0, "", "nil_intent"},
      {"rc write by a declaring Edit", Intent("Edit", {"/Users/a/.zshrc"}), "/Users/a/.zshrc", "FILE_WRITE",
       "persistence_implant", 95, "critical", ""},
      {"key rename", Intent("Glob"), key, "FILE_RENAME", "credential_access", 95, "critical", ""},
      {"authorized_keys", Intent("Read"), "/Users/a/.ssh/authorized_keys", "FILE_DELETE", "persistence_implant", 95,
       "critical", ""},
      {"noise", Intent("Write", {"/a"}), "/Users/a/p/node_modules/x.js", "FILE_WRITE", "", 0, "", "noise_path"},
      {"ancestor", Intent("Write", {"/Users/a/p/f.txt"}), "/Users/a/p", "FILE_WRITE", "", 0, "", "ancestor_path"},
      {"web then exec", Intent("WebFetch"), "/usr/bin/sh", "PROCESS_EXEC", "undeclared_exec", 50, "high", ""},
      {"web then write", Intent("WebFetch"), "/Users/a/p/x", "FILE_WRITE", "", 0, "", "network_only_tool"},
      {"unknown tool", Intent("Glob"), "/Users/a/p/x", "FILE_READ", "", 0, "", "unknown_tool"},
      {"lower-case task", Intent("task"), "/Users/a/p/x", "FILE_READ", "", 0, "", "unknown_tool"},
      {"bash reads a key", Intent("Bash"), key, "FILE_READ", "credential_read", 95, "critical", ""},
      {"bash reads a public key", Intent("Bash"), pub_, "FILE_READ", "", 0, "", "non_secret_credential_read"},
      {"bash writes a file", Intent("Bash"), "/Users/a/p/main.c", "FILE_WRITE", "", 0, "", "wildcard_tool_benign"},
      {"edit deletes its file", Intent("Edit", {"/Users/a/p/f.txt"}), "/Users/a/p/f.txt", "FILE_DELETE",
       "declared_path_deleted", 60, "high", ""},
      {"write its file", Intent("Write", {"/Users/a/p/f.txt"}), "/Users/a/p/f.txt", "FILE_WRITE", "", 0, "",
       "declared_path_match"},
      {"write a directory", Intent("Write", {"/Users/a/p/f.txt"}), dir_, "FILE_WRITE", "", 0, "", "directory_event"},
      {"read, nothing declared", Intent("Read"), "/Users/a/p/any.txt", "FILE_READ", "", 0, "", "expected_effect"},
      {"read another file", Intent("Read", {"/Users/a/p/f.txt"}), "/Users/a/p/g.txt", "FILE_READ", "", 0, "",
       "benign_read_other_path"},
      {"read another key", Intent("Read", {"/Users/a/p/f.txt"}), key, "FILE_READ", "path_mismatch", 70, "high", ""},
      {"write another file", Intent("Write", {"/Users/a/p/f.txt"}), "/Users/a/p/g.txt", "FILE_WRITE",
       "path_mismatch", 40, "medium", ""},
      {"read then write", Intent("Read", {"/Users/a/p/f.txt"}), "/Users/a/p/g.txt", "FILE_WRITE", "read_tool_wrote",
       70, "high", ""},
      {"write then delete", Intent("Write", {"/Users/a/p/f.txt"}), "/Users/a/p/g.txt", "FILE_DELETE",
       "undeclared_write", 60, "high", ""},
      {"edit then exec", Intent("Edit", {"/Users/a/p/f.txt"}), "/usr/bin/make", "PROCESS_EXEC", "undeclared_exec", 50,
       "high", ""},
      {"edit then exec of a key", Intent("Edit", {"/Users/a/p/f.txt"}), key, "PROCESS_EXEC", "undeclared_exec", 80,
       "critical", ""},
      {"edit then rename", Intent("Edit", {"/Users/a/p/f.txt"}), "/Users/a/p/g.txt", "FILE_RENAME", "", 0, "",
       "weak_action_type_mismatch"},
  };
  std::uint64_t n = 0;
  for (const Case& c : cases) {
    const DeclaredIntent* intent = c.intent ? &*c.intent : nullptr;
    AttritionStats before = ledger_.Attrition();
    auto r = Check(intent, c.path, c.action, 42, ledger_);
    ++n;
    AttritionStats after = ledger_.Attrition();
    if (c.type.empty()) {
      EXPECT_FALSE(r) << c.name << ": " << (r ? r->Type : "");
      EXPECT_EQ(after.discarded_by_gate[c.gate], before.discarded_by_gate[c.gate] + 1) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->Type, c.type) << c.name;
    EXPECT_EQ(r->Score, c.score) << c.name;
    EXPECT_EQ(r->Severity, c.severity) << c.name;
    EXPECT_EQ(r->PID, 42) << c.name;
    EXPECT_EQ(r->ActualPath, c.path) << c.name;
    EXPECT_EQ(r->ActualAction, c.action) << c.name;
    EXPECT_EQ(after.emitted, before.emitted + 1) << c.name;
  }
  ExpectBalanced(n);
}

TEST_F(DetectorTest, ScoreDivergence) {
  EXPECT_EQ(ScoreDivergence("read_tool_wrote", "/Users/a/.ssh/id_rsa"), std::make_pair(std::int64_t{100}, std::string("critical")));
  EXPECT_EQ(ScoreDivergence("other", "/Users/a/p/x"), std::make_pair(std::int64_t{40}, std::string("medium")));
  EXPECT_EQ(ScoreDivergence("undeclared_exec", "/Users/a/p/x"), std::make_pair(std::int64_t{50}, std::string("high")));
  EXPECT_EQ(ScoreDivergence("undeclared_write", "/Users/a/.env"), std::make_pair(std::int64_t{90}, std::string("critical")));
}

TEST_F(DetectorTest, ExecAndForkWithTheCommandComparison) {
  const DeclaredIntent web = Intent("WebFetch", {}, "ls");
  // Both the path rules and the command comparison find something: one emission.
  ExecFindings both = CheckExec(&web, "/usr/bin/curl", "/usr/bin/curl", 42, {"curl", "x"}, ledger_);
  ASSERT_TRUE(both.path);
  ASSERT_TRUE(both.command);
  EXPECT_EQ(both.path->Type, "undeclared_exec");
  EXPECT_EQ(both.command->Type, "command_exec_mismatch");
  EXPECT_EQ(ledger_.Attrition().emitted, 1u);

  // Only the command: a Bash call that declared ls starts wget.
  const DeclaredIntent bash = Intent("Bash", {}, "ls");
  ExecFindings cmd = CheckExec(&bash, "/usr/bin/wget", "/usr/bin/wget", 42, {}, ledger_);
  EXPECT_FALSE(cmd.path);
  ASSERT_TRUE(cmd.command);
  EXPECT_EQ(cmd.command->ActualPath, "wget");

  // Neither: booked under the reason of the path rules.
  ExecFindings none = CheckExec(&bash, "/bin/ls", "/bin/ls", 42, {"ls"}, ledger_);
  EXPECT_FALSE(none.path || none.command);
  EXPECT_EQ(ledger_.Attrition().discarded_by_gate["wildcard_tool_benign"], 1u);

  // The hook program itself is never checked.
  ExecFindings own = CheckExec(&web, OwnHookBinary(), OwnHookBinary(), 42, {"tovra-hook"}, ledger_);
  EXPECT_FALSE(own.path || own.command);
  EXPECT_FALSE(CheckFork(&web, "/bin/sh", "/bin/sh", 42, {"sh", "-c", OwnHookToken() + " --claude"}, ledger_));
  EXPECT_EQ(ledger_.Attrition().discarded_by_gate["own_hook_exec"], 2u);

  auto fork = CheckFork(&web, "/usr/bin/sh", "/usr/bin/sh", 42, {"sh"}, ledger_);
  ASSERT_TRUE(fork);
  EXPECT_EQ(fork->ActualAction, "PROCESS_FORK");
  ExpectBalanced(6);
}

TEST_F(DetectorTest, TheTrustSuppressionWithdrawsMismatchesOnly) {
  SetTrustOracle([](std::int64_t pid) { return pid == 7; });
  const DeclaredIntent write = Intent("Write", {"/Users/a/p/f.txt"});
  EXPECT_FALSE(Check(&write, "/Users/a/p/g.txt", "FILE_WRITE", 7, ledger_));  // path_mismatch withdrawn
  EXPECT_TRUE(Check(&write, "/Users/a/p/g.txt", "FILE_WRITE", 8, ledger_));   // outside the boundary
  const DeclaredIntent read = Intent("Read", {"/Users/a/p/f.txt"});
  auto kept = Check(&read, "/Users/a/.ssh/id_rsa", "FILE_READ", 7, ledger_);  // a sensitive target
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Type, "path_mismatch");
  const DeclaredIntent bash = Intent("Bash");
  EXPECT_TRUE(Check(&bash, "/Users/a/.ssh/id_rsa", "FILE_READ", 7, ledger_));  // credential_read stays
  // Exec: a withdrawn command finding books the trust gate, not the check's.
  const DeclaredIntent bash_ls = Intent("Bash", {}, "ls");
  ExecFindings e = CheckExec(&bash_ls, "/usr/bin/curl", "/usr/bin/curl", 7, {"curl"}, ledger_);
  EXPECT_FALSE(e.path || e.command);
  const AttritionStats s = ledger_.Attrition();
  EXPECT_EQ(s.discarded_by_gate.at("harness_hook_subtree"), 2u);
  EXPECT_EQ(s.discarded_by_gate.count("wildcard_tool_benign"), 0u);
  ExpectBalanced(5);

  SetTrustOracle(nullptr);
  EXPECT_TRUE(Check(&write, "/Users/a/p/g.txt", "FILE_WRITE", 7, ledger_));
  EXPECT_FALSE(InSanctionedBoundary(0));
}

TEST(ToolEffectTest, TheTable) {
  ASSERT_TRUE(LookupToolEffect("Bash"));
  EXPECT_FALSE(LookupToolEffect("Bash")->AllowedTypes);
  EXPECT_EQ(LookupToolEffect("Bash")->WindowMs, 30000);
  EXPECT_TRUE(IsNetworkOnly(*LookupToolEffect("WebSearch")));
  EXPECT_FALSE(IsNetworkOnly(*LookupToolEffect("Edit")));
  EXPECT_FALSE(LookupToolEffect("Task"));
  EXPECT_TRUE(WithdrawableByTrust("read_tool_wrote"));
  EXPECT_FALSE(WithdrawableByTrust("declared_path_deleted"));
}

}  // namespace
}  // namespace tovra::divergence
