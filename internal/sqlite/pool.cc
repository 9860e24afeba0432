#include "internal/sqlite/pool.h"

#include <optional>

#include "internal/sqlite/error.h"
#include "internal/sqlite/open.h"
#include "internal/sqlite/stmt.h"
#include "internal/sqlite/stored_time.h"

namespace tovra::sqlite {

Pool::Lease& Pool::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    if (pool_ != nullptr) pool_->Return(db_);
    pool_ = o.pool_;
    db_ = o.db_;
    o.pool_ = nullptr;
    o.db_ = nullptr;
  }
  return *this;
}

Pool::Lease::~Lease() {
  if (pool_ != nullptr) pool_->Return(db_);
}

Result<std::unique_ptr<Pool>> Pool::Open(std::string path, PoolOptions opts) {
  if (opts.max_connections < 1) opts.max_connections = 1;
  std::unique_ptr<Pool> pool(new Pool(std::move(path), std::move(opts)));
  auto first = pool->Connect();
  if (!first) return Fail(first.error());
  pool->idle_.push_back(*first);
  pool->open_ = 1;
  return pool;
}

Pool::~Pool() { (void)Close(); }

Result<sqlite3*> Pool::Connect() {
  const int flags = (opts_.read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) |
                    SQLITE_OPEN_NOMUTEX;
  auto opened = OpenConnection(path_, flags);
  if (!opened) return Fail(opened.error());
  sqlite3* db = *opened;
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, opts_.busy_timeout_ms);
  RegisterStoredTimeNs(db);
  for (const std::string& p : opts_.connection_pragmas) {
    if (auto st = Exec(db, p.c_str()); !st && opts_.on_pragma_error) opts_.on_pragma_error(p, st.error());
  }
  return db;
}

Result<Pool::Lease> Pool::Acquire() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return Fail(Error("sql: database is closed"));
    if (!idle_.empty()) {
      sqlite3* db = idle_.back();
      idle_.pop_back();
      ++leased_;
      return Lease(this, db);
    }
    if (open_ < opts_.max_connections) {
      ++open_;
      ++leased_;
      lock.unlock();
      auto db = Connect();
      lock.lock();
      if (!db) {
        --open_;
        --leased_;
        cv_.notify_all();
        return Fail(db.error());
      }
      return Lease(this, *db);
    }
    cv_.wait(lock);
  }
}

void Pool::Return(sqlite3* db) {
  std::lock_guard lock(mu_);
  --leased_;
  if (closed_) {
    sqlite3_close_v2(db);
    --open_;
  } else {
    idle_.push_back(db);
  }
  cv_.notify_all();
}

Status Pool::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  std::optional<Error> first;
  for (sqlite3* db : idle_) {
    const int rc = sqlite3_close(db);
    if (rc != SQLITE_OK) {
      if (!first) first = ErrorOf(db, rc);
      sqlite3_close_v2(db);
    }
    --open_;
  }
  idle_.clear();
  cv_.wait(lock, [&] { return leased_ == 0; });
  cv_.notify_all();
  if (first) return Fail(*first);
  return {};
}

}  // namespace tovra::sqlite
