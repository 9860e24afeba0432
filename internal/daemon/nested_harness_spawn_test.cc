#include "internal/daemon/nested_harness_spawn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/daemon/package_tables.h"
#include "internal/drops/default.h"
#include "internal/log/log.h"
#include "internal/log/writer.h"
#include "internal/testutil/temp_env.h"

namespace tovra::daemon {
namespace {

using ::testing::HasSubstr;

class CapturingLog final : public log::Writer {
 public:
  Status Write(std::string_view line) override {
    std::lock_guard l(mu);
    text += std::string(line);
    return {};
  }
  std::mutex mu;
  std::string text;
};

class NestedSpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drops::SetDefault(counter_);
    (void)InitPackageTables();
    log::SetWriter(log_);
    session_.id = "4242-1700000000000000";
    session_.root_pid = 4242;
    session_.platform = "codex";
    session_.signing_id = "sig";
    session_.agent_id = "agent-7";
    session_.model = "m1";
    session_.provider = "openai";
    session_.parent_session_id = "4000-1690000000000000";
    session_.parent_root_pid = 4000;
    session_.spawned_by = "claude-code";
  }
  void TearDown() override {
    log::SetWriter(nullptr);
    drops::SetDefault(nullptr);
    if (db_) (void)db_->Close();
  }
  NestedSpawnDeps Deps(bool with_db, bool queue_full = false) {
    NestedSpawnDeps d;
    d.enqueue = [this](cloud::TovraEvent ev) { sent_.push_back(std::move(ev)); };
    d.offer_job = [this, queue_full](std::function<void()> job) {
      if (queue_full) return false;
      jobs_.push_back(std::move(job));
      return true;
    };
    if (with_db) {
      db_ = audit::OpenDB(env_.root().string()).value();
      d.audit_db = [this] { return db_; };
    }
    return d;
  }
  std::uint64_t QueueFull() {
    for (const auto& rc : counter_->DroppedByReason()) {
      if (rc.layer == "telemetry" && rc.reason == "queue_full") return rc.count;
    }
    return 0;
  }

  testutil::TempEnv env_;
  std::shared_ptr<drops::Counter> counter_ = std::make_shared<drops::Counter>(nullptr, std::chrono::seconds(60));
  std::shared_ptr<CapturingLog> log_ = std::make_shared<CapturingLog>();
  unisession::Session session_;
  std::vector<cloud::TovraEvent> sent_;
  std::vector<std::function<void()>> jobs_;
  std::shared_ptr<audit::DB> db_;
};

TEST_F(NestedSpawnTest, TheEventAndTheLedgerRowInARealDatabase) {
  EmitNestedHarnessSpawn(session_, "child-cloud", "parent-cloud", Deps(true));
  ASSERT_EQ(sent_.size(), 1u);
  const cloud::TovraEvent& ev = sent_[0];
  EXPECT_EQ(ev.schema_version, 2);
  EXPECT_EQ(ev.source, "es");
  EXPECT_EQ(ev.action_type, "SUBAGENT_SPAWN");
  EXPECT_EQ(ev.decision, "LOG_ONLY");
  EXPECT_EQ(ev.session_id, "child-cloud");
  EXPECT_EQ(ev.parent_session_id, "parent-cloud");
  EXPECT_EQ(ev.parent_pid, 4000);
  EXPECT_EQ(ev.tool_name, "claude-code");
  EXPECT_EQ(ev.labels, (std::map<std::string, std::string>{{"child_session_id", "child-cloud"},
                                                           {"parent_session_id", "parent-cloud"},
                                                           {"pid", "4242"},
                                                           {"spawn_type", "nested_harness"},
                                                           {"spawned_by", "claude-code"}}));
  ASSERT_EQ(jobs_.size(), 1u);
  jobs_[0]();
  auto rows = db_->GetAllSpawnEvents().value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pattern_id, "process_ancestry");
  EXPECT_EQ(rows[0].spawn_type, "nested_harness");
  EXPECT_EQ(rows[0].parent_agent, "4000-1690000000000000");
  EXPECT_EQ(rows[0].child_hint, "4242-1700000000000000");
  EXPECT_DOUBLE_EQ(rows[0].confidence, 0.95);
  EXPECT_EQ(rows[0].tool_name, "claude-code");
  EXPECT_EQ(rows[0].server_name, "openai");
}

TEST_F(NestedSpawnTest, AFullQueueLosesTheRowNeverTheEvent) {
  EmitNestedHarnessSpawn(session_, "c", "p", Deps(true, /*queue_full=*/true));
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_EQ(QueueFull(), 1u);
  EXPECT_EQ(db_->SpawnEventCount().value(), 0);
}

TEST_F(NestedSpawnTest, EmptyIdsAndNoDatabase) {
  session_.parent_session_id.clear();
  EmitNestedHarnessSpawn(session_, "c", "p", Deps(true));
  ASSERT_EQ(jobs_.size(), 1u);
  jobs_[0]();
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_EQ(db_->SpawnEventCount().value(), 0);
  EXPECT_THAT(log_->text, HasSubstr("spawn ledger: skipping nested spawn with empty session ids (parent=\"\" "
                                    "child=\"4242-1700000000000000\")"));
  // Without a database the job does nothing; without a queue there is no job.
  jobs_.clear();
  NestedSpawnDeps d = Deps(false);
  EmitNestedHarnessSpawn(session_, "c", "p", d);
  ASSERT_EQ(jobs_.size(), 1u);
  jobs_[0]();
  d.offer_job = nullptr;
  EmitNestedHarnessSpawn(session_, "c", "p", d);
  EXPECT_EQ(sent_.size(), 3u);
  EXPECT_EQ(jobs_.size(), 1u);
}

}  // namespace
}  // namespace tovra::daemon
