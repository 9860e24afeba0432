// An agent started as a separate program inside another agent's process tree:
// when the session tracker starts the inner agent's session with a link to
// the outer one, the cloud gets one "SUBAGENT_SPAWN" event of spawn type
// "nested_harness" and the spawn ledger of the audit database one row. The
// tracker's lifecycle callback triggers it; on this build the tracker starts
// no sessions, so it never runs there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/audit/db.h"
#include "internal/cloud/event.h"
#include "internal/unisession/session.h"

namespace tovra::daemon {

struct NestedSpawnDeps {
  // The forwarder's Enqueue; absent without a forwarder (nothing is sent).
  std::function<void(cloud::TovraEvent)> enqueue;
  // Offers a job to the tool-call telemetry queue without waiting; false
  // when full. Absent: no queue, and no ledger row is written.
  std::function<bool(std::function<void()>)> offer_job;
  // The audit database of the hub (none: the job does nothing).
  std::function<std::shared_ptr<audit::DB>()> audit_db;
};

// The cloud event of a nested start (cloud session ids).
cloud::TovraEvent NestedHarnessSpawnEvent(const unisession::Session& s, std::string_view child_cloud_id,
                                          std::string_view parent_cloud_id);

// Sends the event, then offers the ledger job; a full queue loses the row
// (counted "telemetry"/"queue_full", action type "nested_harness_spawn") but
// never the event. Never waits.
void EmitNestedHarnessSpawn(const unisession::Session& s, std::string_view child_cloud_id,
                            std::string_view parent_cloud_id, const NestedSpawnDeps& deps);

// One spawn-ledger row (local session ids); the parent pid is not stored.
void WriteNestedSpawnLedger(const std::shared_ptr<audit::DB>& db, std::string_view child_local_id,
                            std::string_view parent_local_id, std::int64_t child_pid, std::int64_t parent_pid,
                            std::string_view agent_id, std::string_view provider, std::string_view model,
                            std::string_view spawned_by);

}  // namespace tovra::daemon
