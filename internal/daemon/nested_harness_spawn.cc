#include "internal/daemon/nested_harness_spawn.h"

#include "internal/daemon/package_tables.h"
#include "internal/drops/default.h"
#include "internal/cloud/event_time.h"
#include "internal/ids/event_id.h"
#include "internal/log/log.h"
#include "internal/pipeline/mapper.h"
#include "internal/textfmt/quote.h"

namespace tovra::daemon {

cloud::TovraEvent NestedHarnessSpawnEvent(const unisession::Session& s, std::string_view child_cloud_id,
                                          std::string_view parent_cloud_id) {
  cloud::TovraEvent ev;
  ev.schema_version = 2;
  ev.event_id = ids::NewEventID();
  ev.org_id = pipeline::DefaultMapperConfig().org_id;
  ev.timestamp = cloud::EventTime::Now();
  ev.source = "es";
  ev.action_type = "SUBAGENT_SPAWN";
  ev.decision = "LOG_ONLY";
  ev.session_id = std::string(child_cloud_id);
  ev.parent_session_id = std::string(parent_cloud_id);
  ev.parent_pid = s.parent_root_pid;
  ev.agent_id = s.agent_id;
  ev.platform = s.platform;
  ev.signing_id = s.signing_id;
  ev.model = s.model;
  ev.tool_name = s.spawned_by;
  ev.labels = {
      {"spawn_type", "nested_harness"},
      {"spawned_by", s.spawned_by},
      {"parent_session_id", std::string(parent_cloud_id)},
      {"child_session_id", std::string(child_cloud_id)},
      {"pid", std::to_string(s.root_pid)},
  };
  return ev;
}

void EmitNestedHarnessSpawn(const unisession::Session& s, std::string_view child_cloud_id,
                            std::string_view parent_cloud_id, const NestedSpawnDeps& deps) {
  if (deps.enqueue) deps.enqueue(NestedHarnessSpawnEvent(s, child_cloud_id, parent_cloud_id));
  if (!deps.offer_job) return;
  struct Copy {
    std::string child_local, parent_local;
    std::int64_t child_pid, parent_pid;
    std::string agent_id, provider, model, spawned_by;
  };
  auto c = std::make_shared<const Copy>(
      Copy{s.id, s.parent_session_id, s.root_pid, s.parent_root_pid, s.agent_id, s.provider, s.model, s.spawned_by});
  auto audit_db = deps.audit_db;
  const bool taken = deps.offer_job([c, audit_db] {
    WriteNestedSpawnLedger(audit_db ? audit_db() : nullptr, c->child_local, c->parent_local, c->child_pid,
                           c->parent_pid, c->agent_id, c->provider, c->model, c->spawned_by);
  });
  if (!taken) drops::Record(InitPackageTables().drops.telemetry.queue_full, "nested_harness_spawn");
}

void WriteNestedSpawnLedger(const std::shared_ptr<audit::DB>& db, std::string_view child_local_id,
                            std::string_view parent_local_id, std::int64_t child_pid, std::int64_t /*parent_pid*/,
                            std::string_view agent_id, std::string_view provider, std::string_view model,
                            std::string_view spawned_by) {
  if (!db) return;
  if (parent_local_id.empty() || child_local_id.empty()) {
    log::Warn("spawn ledger: skipping nested spawn with empty session ids (parent={} child={})",
              textfmt::QuoteText(parent_local_id), textfmt::QuoteText(child_local_id));
    return;
  }
  audit::SubagentSpawn row;
  row.timestamp = std::chrono::system_clock::now();
  row.parent_session_id = std::string(parent_local_id);
  row.child_session_id = std::string(child_local_id);
  row.depth = 1;
  row.parent_agent_id = std::string(agent_id);
  row.process_pid = child_pid;
  row.provider = std::string(provider);
  row.model = std::string(model);
  row.tool_name = std::string(spawned_by);
  row.spawn_type = "nested_harness";
  row.pattern_id = "process_ancestry";
  row.confidence = 0.95;
  row.spawned_by = std::string(spawned_by);
  if (Status st = db->RecordSubagentSpawn(row); !st) {
    log::Warn("spawn ledger: failed to record nested spawn parent={} child={}: {}", parent_local_id, child_local_id,
              st.error().Text());
  }
}

}  // namespace tovra::daemon
