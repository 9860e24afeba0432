#include "internal/audit/relationships.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/audit/db.h"
#include "internal/sqlite/stmt.h"
#include "internal/testutil/temp_env.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::audit {
namespace {

struct Store {
  testutil::TempEnv env;
  std::shared_ptr<DB> db = OpenDB(env.root().string()).value();
  ~Store() { (void)db->Close(); }
};

TEST(Relationships, UpsertKeepsFirstValuesAndTheStoredTraceId) {
  Store s;
  ASSERT_TRUE(s.db->UpsertRelationship("p", "c", 1, "task", 0.4, "sig1", "trace-1").has_value());
  const auto first = s.db->GetAllRelationships().value().at(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(s.db->UpsertRelationship("p", "c", 7, "other", 0.9, "sig2", "").has_value());
  const auto rows = s.db->GetAllRelationships().value();
  ASSERT_EQ(rows.size(), 1u);
  const auto& r = rows[0];
  EXPECT_EQ(r.signal_count, 2);
  EXPECT_DOUBLE_EQ(r.confidence, 0.9);
  EXPECT_EQ(r.depth, 1);
  EXPECT_EQ(r.spawn_type, "task");
  EXPECT_EQ(r.signal_type, "sig1");
  EXPECT_EQ(r.first_seen, first.first_seen);
  EXPECT_GT(r.last_seen, first.last_seen);
  EXPECT_EQ(r.trace_id, "trace-1");  // an empty trace id keeps the stored one
  ASSERT_TRUE(s.db->UpsertRelationship("p", "c", 1, "task", 0.1, "s", "trace-2").has_value());
  EXPECT_EQ(s.db->GetAllRelationships().value().at(0).trace_id, "trace-2");
  EXPECT_DOUBLE_EQ(s.db->GetAllRelationships().value().at(0).confidence, 0.9);
  EXPECT_EQ(s.db->GetChildCount("p").value(), 1);
  EXPECT_EQ(s.db->GetChildCount("nobody").value(), 0);
  EXPECT_EQ(s.db->GetAgentRelationships("c").value().size(), 1u);
}

TEST(Relationships, SpawnDefaultsAndArgumentsReference) {
  Store s;
  ASSERT_TRUE(s.db->RecordSubagentSpawn(SubagentSpawn{.parent_session_id = "ps", .child_session_id = "cs",
                                                      .depth = 2, .process_pid = 42, .process_name = "agent"})
                  .has_value());
  ASSERT_TRUE(s.db
                  ->RecordSubagentSpawn(SubagentSpawn{.timestamp = textfmt::ParseRFC3339("2025-01-02T03:04:05.6789Z").value(),
                                                      .parent_session_id = "ps",
                                                      .child_session_id = "cs2",
                                                      .spawned_by = "hook <x>"})
                  .has_value());
  const auto events = s.db->SpawnEventsForParent("ps").value();
  ASSERT_EQ(events.size(), 2u);
  const auto& e = events[0];
  EXPECT_EQ(e.pattern_id, "inprocess_prompt_hash");
  EXPECT_EQ(e.spawn_type, "in_process_subagent");
  EXPECT_EQ(e.tool_name, "Task");
  EXPECT_EQ(e.server_name, "unknown");
  EXPECT_DOUBLE_EQ(e.confidence, 0.9);
  EXPECT_EQ(e.child_hint, "cs");
  EXPECT_EQ(e.arguments_ref, R"({"depth":2,"model":"","parent_agent_id":"","process_name":"agent","process_pid":42})");
  EXPECT_EQ(e.timestamp.size(), 24u);  // now, milliseconds, Z
  EXPECT_EQ(events[1].timestamp, "2025-01-02T03:04:05.678Z");
  EXPECT_EQ(events[1].arguments_ref,
            R"({"depth":0,"model":"","parent_agent_id":"","process_name":"","process_pid":0,"spawned_by":"hook \u003cx\u003e"})");
  EXPECT_EQ(s.db->SpawnEventCount().value(), 2);
  const auto rel = s.db->GetAgentRelationships("ps").value();
  ASSERT_EQ(rel.size(), 2u);
  EXPECT_EQ(rel[0].signal_type, "inprocess_prompt_hash");
}

TEST(Relationships, SpawnEventsOrderByTimeWhateverTheFractionWidth) {
  Store s;
  // Text order would put "…07Z" last and "…07.51Z" before "…07.5Z".
  for (const char* ts : {"2025-03-04T05:06:07Z", "2025-03-04T05:06:07.51Z", "2025-03-04T05:06:07.5Z",
                         "2025-03-04T05:06:06.999999999Z", "2025-03-04T05:06:07.000000001Z"}) {
    ASSERT_TRUE(s.db->InsertSpawnEvent(ts, "p", "parent", "", "t", 1, "tool", "srv", "").has_value());
  }
  std::vector<std::string> got;
  const auto events = s.db->GetAllSpawnEvents().value();
  for (const auto& e : events) got.push_back(e.timestamp);
  EXPECT_EQ(got, (std::vector<std::string>{"2025-03-04T05:06:06.999999999Z", "2025-03-04T05:06:07Z",
                                           "2025-03-04T05:06:07.000000001Z", "2025-03-04T05:06:07.5Z",
                                           "2025-03-04T05:06:07.51Z"}));
  EXPECT_EQ(s.db->GetAllSpawnEvents().value()[0].child_hint, "");  // empty text, not NULL
}

TEST(Relationships, AFailingReadIsAnErrorNotAnEmptyList) {
  Store s;
  ASSERT_TRUE(s.db->InsertSpawnEvent("2025-01-01T00:00:00Z", "p", "a", "", "t", 1, "tool", "srv", "").has_value());
  {
    auto lease = s.db->pool().Acquire().value();
    ASSERT_TRUE(sqlite::Exec(lease.get(), "DROP TABLE spawn_events; DROP TABLE agent_relationships").has_value());
  }
  EXPECT_FALSE(s.db->GetAllSpawnEvents().has_value());
  EXPECT_FALSE(s.db->SpawnEventsForParent("a").has_value());
  EXPECT_FALSE(s.db->SpawnEventCount().has_value());
  EXPECT_FALSE(s.db->GetAllRelationships().has_value());
  EXPECT_FALSE(s.db->GetAgentRelationships("a").has_value());
  EXPECT_FALSE(s.db->GetChildCount("a").has_value());
  EXPECT_FALSE(s.db->UpsertRelationship("a", "b", 0, "", 0, "", "").has_value());
}

}  // namespace
}  // namespace tovra::audit
