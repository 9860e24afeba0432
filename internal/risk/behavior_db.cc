#include "internal/risk/behavior_db.h"

#include "internal/log/log.h"
#include "internal/sqlite/open.h"
#include "internal/sqlite/stmt.h"

namespace tovra::risk {

BehaviorDB::BehaviorDB(sqlite3* db) : db_(db) {}

BehaviorDB::~BehaviorDB() { Close(); }

void BehaviorDB::Close() {
  std::lock_guard lock(mu_);
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

void BehaviorDB::Record(std::string_view subject, std::int64_t unix_ms) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) {
    log::Error("behavior record error: {}", "database is closed");
    return;
  }
  sqlite::Stmt st(db_, "INSERT INTO behavior_tracker (subject_id, timestamp) VALUES (?, ?)");
  st.Bind(subject).BindInt(unix_ms);
  if (auto r = st.Run(); !r) log::Error("behavior record error: {}", r.error().Text());
}

int BehaviorDB::Count(std::string_view subject, std::int64_t cutoff_ms) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) {
    log::Warn("behavior count failed for {}: {} — scoring this subject as if it had no recent activity", subject,
              "database is closed");
    return 0;
  }
  {
    sqlite::Stmt del(db_, "DELETE FROM behavior_tracker WHERE subject_id = ? AND timestamp <= ?");
    del.Bind(subject).BindInt(cutoff_ms);
    if (auto r = del.Run(); !r) log::Warn("behavior prune failed for {}: {}", subject, r.error().Text());
  }
  sqlite::Stmt q(db_, "SELECT COUNT(*) FROM behavior_tracker WHERE subject_id = ?");
  q.Bind(subject);
  auto row = q.Step();
  if (!row || !*row) {
    log::Warn("behavior count failed for {}: {} — scoring this subject as if it had no recent activity", subject,
              row ? std::string("no row") : row.error().Text());
    return 0;
  }
  return static_cast<int>(q.Int(0));
}

Result<std::unique_ptr<BehaviorDB>> OpenBehaviorDB(std::string_view path) {
  auto db = sqlite::OpenConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db) return std::unexpected(db.error());
  auto store = std::make_unique<BehaviorDB>(*db);
  if (auto wal = sqlite::SetWAL(*db); !wal) return std::unexpected(wal.error());
  if (auto st = sqlite::Exec(*db,
                             "CREATE TABLE IF NOT EXISTS behavior_tracker (subject_id TEXT NOT NULL, "
                             "timestamp INTEGER NOT NULL)");
      !st) {
    return std::unexpected(st.error());
  }
  return store;
}

}  // namespace tovra::risk
