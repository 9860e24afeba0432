#include "internal/audit/relationships.h"

#include <thread>

#include "internal/audit/db.h"
#include "internal/json/writer.h"
#include "internal/sqlite/error.h"
#include "internal/sqlite/pool.h"
#include "internal/sqlite/stmt.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::audit {
namespace {

constexpr int kRetryAttempts = 6;

std::string MillisUTC(std::chrono::system_clock::time_point t) { return textfmt::FormatRFC3339Fixed(t, 3); }

// Runs op up to six times while it fails busy, waiting 50 ms x 2^k after the
// k-th busy failure (the last one included).
Status RetryBusy(const std::function<Status()>& op) {
  Status st;
  for (int k = 0; k < kRetryAttempts; ++k) {
    st = op();
    if (st || !sqlite::IsBusy(st.error())) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(50 << k));
  }
  return st;
}

constexpr std::string_view kRelationshipColumns =
    "id, parent_agent, child_agent, confidence, depth, spawn_type, signal_type, first_seen, last_seen, signal_count, "
    "trace_id";
constexpr std::string_view kSpawnColumns =
    "id, timestamp, pattern_id, parent_agent, child_hint, spawn_type, confidence, tool_name, server_name, "
    "arguments_ref";

AgentRelationshipRow ScanRelationship(const sqlite::Stmt& s) {
  return AgentRelationshipRow{.id = s.Int(0),
                              .parent_agent = s.Text(1),
                              .child_agent = s.Text(2),
                              .confidence = s.Double(3),
                              .depth = s.Int(4),
                              .spawn_type = s.OptText(5),
                              .signal_type = s.OptText(6),
                              .first_seen = s.Text(7),
                              .last_seen = s.Text(8),
                              .signal_count = s.Int(9),
                              .trace_id = s.OptText(10)};
}

SpawnEventRow ScanSpawn(const sqlite::Stmt& s) {
  return SpawnEventRow{.id = s.Int(0),
                       .timestamp = s.Text(1),
                       .pattern_id = s.Text(2),
                       .parent_agent = s.Text(3),
                       .child_hint = s.OptText(4),
                       .spawn_type = s.Text(5),
                       .confidence = s.Double(6),
                       .tool_name = s.Text(7),
                       .server_name = s.Text(8),
                       .arguments_ref = s.OptText(9)};
}

// Every row of a query, or the first error (a failed step included): a read
// that fails never looks like an empty table.
template <class Row, class Scan>
Result<std::vector<Row>> ReadAll(sqlite::Pool& pool, const std::string& sql, std::optional<std::string_view> arg,
                                 Scan scan) {
  auto lease = pool.Acquire();
  if (!lease) return Fail(lease.error());
  sqlite::Stmt s(lease->get(), sql);
  if (arg) s.Bind(*arg);
  std::vector<Row> rows;
  for (;;) {
    auto r = s.Step();
    if (!r) return Fail(r.error());
    if (!*r) return rows;
    rows.push_back(scan(s));
  }
}

Result<int64_t> ReadCount(sqlite::Pool& pool, std::string_view sql, std::optional<std::string_view> arg) {
  auto lease = pool.Acquire();
  if (!lease) return Fail(lease.error());
  sqlite::Stmt s(lease->get(), sql);
  if (arg) s.Bind(*arg);
  auto r = s.Step();
  if (!r) return Fail(r.error());
  return *r ? s.Int(0) : 0;
}

}  // namespace

Status DB::InsertSpawnEvent(std::string_view timestamp, std::string_view pattern_id, std::string_view parent,
                            std::string_view child_hint, std::string_view spawn_type, double confidence,
                            std::string_view tool_name, std::string_view server_name,
                            std::string_view arguments_ref) {
  auto lease = pool_->Acquire();
  if (!lease) return Fail(lease.error());
  sqlite::Stmt s(lease->get(),
         "INSERT INTO spawn_events (timestamp, pattern_id, parent_agent, child_hint, spawn_type, confidence, "
         "tool_name, server_name, arguments_ref) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  s.Bind(timestamp).Bind(pattern_id).Bind(parent).Bind(child_hint).Bind(spawn_type).BindDouble(confidence);
  s.Bind(tool_name).Bind(server_name).Bind(arguments_ref);
  auto r = s.Run();
  if (!r) return Fail(r.error());
  return {};
}

Status DB::UpsertRelationship(std::string_view parent, std::string_view child, int64_t depth,
                              std::string_view spawn_type, double confidence, std::string_view signal_type,
                              std::string_view trace_id) {
  const std::string now = MillisUTC(std::chrono::system_clock::now());
  auto lease = pool_->Acquire();
  if (!lease) return Fail(lease.error());
  // An empty trace id says nothing about the trace: the stored one stays.
  sqlite::Stmt s(lease->get(),
         "INSERT INTO agent_relationships (parent_agent, child_agent, confidence, depth, spawn_type, signal_type, "
         "first_seen, last_seen, signal_count, trace_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, ?) "
         "ON CONFLICT(parent_agent, child_agent) DO UPDATE SET "
         "confidence = MAX(agent_relationships.confidence, excluded.confidence), "
         "last_seen = excluded.last_seen, "
         "signal_count = agent_relationships.signal_count + 1, "
         "trace_id = CASE WHEN excluded.trace_id IS NULL OR excluded.trace_id = '' "
         "THEN agent_relationships.trace_id ELSE excluded.trace_id END");
  s.Bind(parent).Bind(child).BindDouble(confidence).BindInt(depth).Bind(spawn_type).Bind(signal_type);
  s.Bind(now).Bind(now).Bind(trace_id);
  auto r = s.Run();
  if (!r) return Fail(r.error());
  return {};
}

Status DB::RecordSubagentSpawn(const SubagentSpawn& spawn) {
  const auto when =
      spawn.timestamp == std::chrono::system_clock::time_point{} ? std::chrono::system_clock::now() : spawn.timestamp;
  const std::string ts = MillisUTC(when);
  const std::string pattern = spawn.pattern_id.empty() ? "inprocess_prompt_hash" : spawn.pattern_id;
  const std::string spawn_type = spawn.spawn_type.empty() ? "in_process_subagent" : spawn.spawn_type;
  const std::string tool = spawn.tool_name.empty() ? "Task" : spawn.tool_name;
  const std::string provider = spawn.provider.empty() ? "unknown" : spawn.provider;
  const double confidence = spawn.confidence.value_or(0.9);

  json::Writer w;
  w.BeginObject();
  w.IntField("depth", spawn.depth);
  w.StringField("model", spawn.model);
  w.StringField("parent_agent_id", spawn.parent_agent_id);
  w.StringField("process_name", spawn.process_name);
  w.IntField("process_pid", spawn.process_pid);
  if (!spawn.spawned_by.empty()) w.StringField("spawned_by", spawn.spawned_by);
  w.EndObject();
  auto encoded = w.Finish();
  const std::string args_ref = encoded ? *encoded : "{}";

  Status inserted = RetryBusy([&] {
    return InsertSpawnEvent(ts, pattern, spawn.parent_session_id, spawn.child_session_id, spawn_type, confidence, tool,
                            provider, args_ref);
  });
  Status upserted = RetryBusy([&] {
    return UpsertRelationship(spawn.parent_session_id, spawn.child_session_id, spawn.depth, spawn_type, confidence,
                              pattern, "");
  });
  if (!inserted) return inserted;
  return upserted;
}

Result<std::vector<AgentRelationshipRow>> DB::GetAgentRelationships(std::string_view agent) {
  auto lease = pool_->Acquire();
  if (!lease) return Fail(lease.error());
  sqlite::Stmt s(lease->get(), fmt::format("SELECT {} FROM agent_relationships WHERE parent_agent = ?1 OR "
                                           "child_agent = ?1 ORDER BY stored_time_ns(last_seen) DESC, id DESC",
                                           kRelationshipColumns));
  s.Bind(agent);
  std::vector<AgentRelationshipRow> rows;
  for (;;) {
    auto r = s.Step();
    if (!r) return Fail(r.error());
    if (!*r) return rows;
    rows.push_back(ScanRelationship(s));
  }
}

Result<int64_t> DB::GetChildCount(std::string_view parent) {
  return ReadCount(*pool_, "SELECT COUNT(DISTINCT child_agent) FROM agent_relationships WHERE parent_agent = ?",
                   parent);
}

Result<std::vector<AgentRelationshipRow>> DB::GetAllRelationships() {
  return ReadAll<AgentRelationshipRow>(
      *pool_,
      fmt::format("SELECT {} FROM agent_relationships ORDER BY stored_time_ns(last_seen) DESC, id DESC",
                  kRelationshipColumns),
      std::nullopt, ScanRelationship);
}

Result<std::vector<SpawnEventRow>> DB::GetAllSpawnEvents() {
  return ReadAll<SpawnEventRow>(
      *pool_, fmt::format("SELECT {} FROM spawn_events ORDER BY stored_time_ns(timestamp) ASC, id ASC", kSpawnColumns),
      std::nullopt, ScanSpawn);
}

Result<std::vector<SpawnEventRow>> DB::SpawnEventsForParent(std::string_view parent) {
  return ReadAll<SpawnEventRow>(
      *pool_, fmt::format("SELECT {} FROM spawn_events WHERE parent_agent = ? ORDER BY id ASC", kSpawnColumns), parent,
      ScanSpawn);
}

Result<int64_t> DB::SpawnEventCount() { return ReadCount(*pool_, "SELECT COUNT(*) FROM spawn_events", std::nullopt); }

}  // namespace tovra::audit
