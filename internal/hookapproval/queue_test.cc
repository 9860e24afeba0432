#include "internal/hookapproval/queue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/testutil/temp_env.h"

namespace tovra::hookapproval {
namespace {

using namespace std::chrono_literals;

hookwire::Event Frame(std::string platform, std::string tool = "Bash", std::string input = R"({"command":"ls"})") {
  hookwire::Event e;
  e.platform = std::move(platform);
  e.tool_name = std::move(tool);
  e.tool_input = std::move(input);
  return e;
}

TEST(HookApprovalQueue, ServerNamesDedupKeysAndClampedArguments) {
  struct Case {
    std::string tool, server;
  };
  for (const Case& c : std::vector<Case>{{"Bash", "local"},
                                         {"mcp__github__create_issue", "github"},
                                         {"mcp__github", "local"},
                                         {"mcp____tool", "local"},
                                         {"mcp__a__b__c", "a"}}) {
    EXPECT_EQ(ServerName(c.tool), c.server) << c.tool;
  }
  const std::string k = DedupKey("s", "Bash", "{}");
  // Queue rows already stored carry these keys: SHA-256 over each field's
  // big-endian 64-bit length and bytes, in hex.
  EXPECT_EQ(k, "581644e16d8bb95987816beb87b70e36071eb2228a10343ea0c0daae4961ea82");
  // Lengths keep the fields apart: moving a byte across a boundary changes the key.
  EXPECT_NE(DedupKey("sB", "ash", "{}"), k);

  const std::string exact(kArgsCap, 'a');
  EXPECT_EQ(ClampArgsJSON(exact), exact);
  const std::string over = ClampArgsJSON(std::string(kArgsCap + 1, 'a'));
  EXPECT_EQ(over, R"({"original_bytes":65537,"prefix":")" + std::string(kArgsCap, 'a') + R"(","tovra_truncated":true})");
  // A cut never splits a character.
  const std::string multi = std::string(kArgsCap - 1, 'a') + "\xc3\xa9";
  EXPECT_NE(ClampArgsJSON(multi).find(R"("prefix":")" + std::string(kArgsCap - 1, 'a') + "\""), std::string::npos);
}

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = env_.Path("data").string();
    std::filesystem::create_directories(dir_);
  }
  std::vector<approval::Request> Pending() {
    auto db = approval::DB::OpenReadOnly(dir_);
    if (!db) return {};
    auto rows = (*db)->ListPending();
    (void)(*db)->Close();
    return rows ? *rows : std::vector<approval::Request>{};
  }
  testutil::TempEnv env_;
  std::string dir_;
};

TEST_F(QueueTest, OnlyEnforcedAsksOfAgentsThatCannotAskBecomeOneRowEach) {
  auto shared = approval::DB::Open(dir_);
  ASSERT_TRUE(shared);
  std::atomic<int> opened{0};
  QueueOptions o;
  o.data_dir = dir_;
  o.shared_store = [db = *shared] { return db; };
  o.open_store = [&opened](std::string_view d) {
    ++opened;
    return approval::DB::Open(d);
  };
  o.agent_label = [](std::string_view t) { return "label(" + std::string(t) + ")"; };
  Queue q(o);
  task::Context ctx = task::WithCancel(task::Background());
  q.Start(ctx);

  hookwire::Event cursor = Frame("cursor", "mcp__github__create_issue");
  cursor.harness_agent_type = "reviewer";
  q.Maybe("sess-1", "enforce", "ask", "re_declare", Frame("claude-code"));  // Claude Code can ask
  q.Maybe("sess-1", "shadow", "ask", "re_declare", Frame("codex"));
  q.Maybe("sess-1", "enforce", "deny", "hard_block", Frame("codex"));
  hookwire::Event post = Frame("codex");
  post.phase = "post";
  q.Maybe("sess-1", "enforce", "ask", "re_declare", post);
  q.Maybe("sess-1", "enforce", "ask", "re_declare", Frame("codex"));
  q.Maybe("sess-1", "enforce", "ask", "re_declare", Frame("codex"));  // the same call again: one row
  q.Maybe("sess-2", "enforce", "ask", "re_declare", cursor);
  std::vector<approval::Request> rows;
  for (int i = 0; i < 300 && rows.size() < 2; ++i) {
    std::this_thread::sleep_for(10ms);
    rows = Pending();
  }
  std::this_thread::sleep_for(50ms);
  rows = Pending();
  ctx.Cancel();
  q.Join();
  ASSERT_EQ(rows.size(), 2u);
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.AgentID < b.AgentID; });
  EXPECT_EQ(rows[0].AgentID, "sess-1");
  EXPECT_EQ(rows[0].AgentName, "codex");
  EXPECT_EQ(rows[0].ServerName, "local");
  EXPECT_EQ(rows[0].RiskLevel.value_or(""), "re_declare");
  EXPECT_FALSE(rows[0].RiskScore);
  EXPECT_EQ(rows[1].AgentName, "cursor:label(reviewer)");
  EXPECT_EQ(rows[1].ServerName, "github");
  EXPECT_EQ(rows[1].ToolName, "mcp__github__create_issue");
  // The process's one writer was used; no second connection was opened.
  EXPECT_EQ(opened.load(), 0);
  (void)(*shared)->Close();
}

TEST_F(QueueTest, WithoutAWriterItOpensItsOwnAndRetriesAfterAFailure) {
  std::atomic<int> opened{0};
  QueueOptions o;
  o.data_dir = dir_;
  o.open_store = [&opened](std::string_view d) -> Result<std::shared_ptr<approval::DB>> {
    if (opened++ == 0) return Fail("disk on fire");
    return approval::DB::Open(d);
  };
  Queue q(o);
  task::Context ctx = task::WithCancel(task::Background());
  q.Start(ctx);
  q.Maybe("s", "enforce", "ask", "re_declare", Frame("codex", "Bash", R"({"command":"a"})"));
  q.Maybe("s", "enforce", "ask", "re_declare", Frame("codex", "Bash", R"({"command":"b"})"));
  std::vector<approval::Request> rows;
  for (int i = 0; i < 300 && rows.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    rows = Pending();
  }
  ctx.Cancel();
  q.Join();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ArgumentsJSON, R"({"command":"b"})");
  EXPECT_EQ(opened.load(), 2);
}

}  // namespace
}  // namespace tovra::hookapproval
