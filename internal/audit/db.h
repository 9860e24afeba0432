// The audit log store: tovra.db in the data folder, holding the signed,
// hash-chained table audit_log and the side tables agent_relationships and
// spawn_events.
//
// One writer per database file in the process. OpenDB and Open return the
// process's one read-write DB of a file (keyed by the file's real path): every
// component that audits shares its batch writer, so the chain has one head.
// Each successful Open must be matched by one Close; the file is really closed
// by the last. Command-line readers use OpenReadOnly, which opens the file with
// SQLITE_OPEN_READONLY, has no writer, and never quarantines or renames it.
//
// A read-write DB holds a shared advisory lock on the file for its lifetime; a
// damaged file is moved aside only while no other process holds one, and a
// quarantined copy never replaces an earlier one.
//
// Every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <utility>
#include <vector>

#include "internal/audit/batch_writer.h"
#include "internal/audit/entry.h"
#include "internal/audit/recent_ring.h"
#include "internal/audit/relationships.h"
#include "internal/audit/signer.h"
#include "internal/errors/error.h"
#include "internal/sqlite/pool.h"
#include "internal/sqlite/writers.h"
#include "internal/task/context.h"

namespace tovra::json {
class Writer;
}

namespace tovra::audit {

inline constexpr std::string_view kDBFileName = "tovra.db";
inline constexpr int64_t kSyncCheckBoundBytes = 536870912;  // 512 MiB: larger files are checked in the background
inline constexpr std::chrono::seconds kCheckpointInterval{300};

// The integrity check's verdict, served under "audit_quick_check".
struct IntegrityStatus {
  std::string state;  // "pending", "ok", "corrupt", "error"; empty on a read-only handle
  std::string mode;   // "sync" or "background"
  int64_t size_bytes = 0;
  int64_t duration_ms = 0;
  std::string checked_at;  // RFC 3339, seconds, Z; omitted when empty
  std::string detail;      // omitted when empty
  int64_t wal_bytes = 0;
  bool operator==(const IntegrityStatus&) const = default;
};
void WriteIntegrityStatusJSON(json::Writer& w, const IntegrityStatus& s);

struct ToolResultUpdate {
  int64_t changed = 0;
  bool exists = false;
};

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Ends this opener's use. The last Close of a read-write DB stops
  // background work, drains the writer, checkpoints and closes the pool; a
  // second Close by the same opener is a caller bug that finds nothing to do
  // once the file is closed.
  Status Close();
  // "PRAGMA wal_checkpoint(TRUNCATE)" once.
  Status Checkpoint();
  // Asks the checkpoint task for a "PRAGMA wal_checkpoint(PASSIVE)" soon;
  // never waits.
  void RequestCheckpoint();
  audit::IntegrityStatus IntegrityStatus() const;
  int64_t FlushOnMissCount() const { return flush_on_miss_.load(std::memory_order_relaxed); }

  // The row signer (signer.h).
  void SetSigner(std::string_view private_key_pem, std::string_view public_key_pem, std::string_view policy_hash);
  void SetSigningBroken(const Error* err);
  void SetSignerUnavailable(const Error* err);
  std::pair<std::string, std::string> SignerState() const;
  int64_t UnsignedRowCount() const { return signer_.UnsignedCount(); }

  // The batch writer (batch_writer.h). On a read-only DB the inserts fail
  // with kErrNoWriter and Flush does nothing.
  Status InsertAtomic(RowBuilder build);
  // As above, for a builder that holds bytes of memory until it is written
  // (HeldBytes of its row), so that the queue's byte bound sees its size.
  Status InsertAtomic(RowBuilder build, std::size_t bytes);
  Result<int64_t> InsertAtomicSync(RowBuilder build);
  void Flush();
  // Flushes, then the newest row's signature ("" for an empty table, or when
  // it cannot be read, which is logged).
  std::string GetLastSignature();
  // Fills the response of an unsigned tool-call row (changed, exists).
  Result<ToolResultUpdate> UpdateToolResult(std::string_view tool_use_id, std::string_view response_json);
  // Absent on a read-only DB.
  std::optional<std::map<std::string, int64_t>> BatchStats() const;

  // The side tables (relationships.h); each runs at once on this thread.
  Status InsertSpawnEvent(std::string_view timestamp, std::string_view pattern_id, std::string_view parent,
                          std::string_view child_hint, std::string_view spawn_type, double confidence,
                          std::string_view tool_name, std::string_view server_name, std::string_view arguments_ref);
  // An empty trace_id keeps the stored one.
  Status UpsertRelationship(std::string_view parent, std::string_view child, int64_t depth,
                            std::string_view spawn_type, double confidence, std::string_view signal_type,
                            std::string_view trace_id);
  Status RecordSubagentSpawn(const SubagentSpawn& spawn);
  Result<std::vector<AgentRelationshipRow>> GetAgentRelationships(std::string_view agent);
  Result<int64_t> GetChildCount(std::string_view parent);
  Result<std::vector<AgentRelationshipRow>> GetAllRelationships();
  Result<std::vector<SpawnEventRow>> GetAllSpawnEvents();
  Result<std::vector<SpawnEventRow>> SpawnEventsForParent(std::string_view parent);
  Result<int64_t> SpawnEventCount();

  // The recent-rows ring (recent_ring.h); nothing on a read-only DB.
  std::vector<Entry> Recent(int n) const;
  int64_t RecentCount() const;
  RecentRingStats RecentStats() const;

  // For the read side of this package.
  sqlite::Pool& pool() { return *pool_; }
  const std::string& path() const { return path_; }
  bool read_only() const { return read_only_; }
  Batcher* batcher() { return batch_.get(); }
  // Counts one tool-result backfill that had to flush the writer.
  void CountFlushOnMiss() { flush_on_miss_.fetch_add(1, std::memory_order_relaxed); }
  // Per-DB state of a background part, created on first use.
  template <class T>
  std::shared_ptr<T> Attachment() {
    std::lock_guard lock(attach_mu_);
    auto& slot = attachments_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return std::static_pointer_cast<T>(slot);
  }
  // Its openers, for the process's registry (sqlite/writers.h).
  sqlite::OpenCount& open_count() { return open_count_; }
  // Runs at the start of the final Close, before the writer drains, in the
  // order added (stops background verification and statistics).
  void AddCloseStep(std::function<void()> step);

 private:
  friend Result<std::shared_ptr<DB>> Open(std::string_view path);
  friend Result<std::shared_ptr<DB>> OpenReadOnly(std::string_view path);
  friend struct OpenSteps;

  DB() = default;
  Status CloseNow();
  void SetIntegrity(const std::function<void(audit::IntegrityStatus&)>& change);
  void StartCheckpointLoop();
  void StartBackgroundCheck(int64_t size);
  void WarmRecent();

  std::string path_;
  bool read_only_ = false;
  Signer signer_;
  std::unique_ptr<sqlite::Pool> pool_;
  std::unique_ptr<Batcher> batch_;
  std::unique_ptr<RecentRing> recent_;
  int lock_fd_ = -1;  // shared advisory lock held while open read-write
  std::string lock_path_;  // the file lock_fd_ was acquired for

  mutable std::mutex integrity_mu_;
  audit::IntegrityStatus integrity_;
  task::Context check_ctx_;
  bool check_started_ = false;
  std::jthread check_task_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_checkpoint_ = false;
  bool checkpoint_wanted_ = false;
  std::jthread checkpoint_task_;

  std::atomic<int64_t> flush_on_miss_{0};

  std::mutex attach_mu_;
  std::map<std::type_index, std::shared_ptr<void>> attachments_;
  std::vector<std::function<void()>> close_steps_;

  sqlite::OpenCount open_count_;
};

// Creates the data folder when missing, then Open of <data_dir>/tovra.db.
Result<std::shared_ptr<DB>> OpenDB(std::string_view data_dir);
// An entry at <data_dir>/tovra.db that the store refuses to open (a link, a
// FIFO or other non-regular file, or a file another user owns) is renamed
// aside as tovra.db.refused-<stamp>, with its -wal and -shm companions, and
// one warning says so; a refused -wal or -shm beside an acceptable store is
// moved aside alone. Answers the first new name, or nothing when every entry
// is absent or acceptable; fails when an entry cannot be moved.
Result<std::optional<std::string>> MoveRefusedEntryAside(std::string_view data_dir);
// The process's read-write DB of the file: quarantine marker handling, open,
// schema and migrations, integrity check (see db.cc).
Result<std::shared_ptr<DB>> Open(std::string_view path);
// A read-only handle: the file must exist ("audit db not found at %s: %w"),
// nothing is created, migrated, checked or moved. No writer, ring or tasks.
Result<std::shared_ptr<DB>> OpenReadOnly(std::string_view path);

// <data_dir>/tovra.db
std::string DBPath(std::string_view data_dir);

}  // namespace tovra::audit
