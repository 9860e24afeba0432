// A small pool of connections to one database file.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::sqlite {

struct PoolOptions {
  bool read_only = false;   // SQLITE_OPEN_READONLY; never creates the file
  int busy_timeout_ms = 15000;
  int max_connections = 8;
  // Run on every new connection, in order; a failing one goes to on_pragma_error.
  std::vector<std::string> connection_pragmas;
  std::function<void(const std::string& pragma, const Error& err)> on_pragma_error;
};

// Connections to one database file, opened on demand up to a limit and handed
// out one caller at a time. A lease holds its connection until destroyed.
// Every connection is opened through OpenConnection (open.h), with extended
// result codes, the pool's busy timeout, stored_time_ns (stored_time.h) and
// the pool's pragmas. Safe from any thread.
class Pool {
 public:
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : pool_(o.pool_), db_(o.db_) { o.pool_ = nullptr, o.db_ = nullptr; }
    Lease& operator=(Lease&& o) noexcept;
    ~Lease();
    sqlite3* get() const { return db_; }

   private:
    friend class Pool;
    Lease(Pool* pool, sqlite3* db) : pool_(pool), db_(db) {}
    Pool* pool_ = nullptr;
    sqlite3* db_ = nullptr;
  };

  // Opens the first connection now, so a file that cannot be opened fails here.
  static Result<std::unique_ptr<Pool>> Open(std::string path, PoolOptions opts);
  ~Pool();

  // A connection; waits while all of them are leased. Fails after Close.
  Result<Lease> Acquire();
  // Closes every connection once all leases are back; later Acquire fails with
  // "sql: database is closed". The first close error is returned.
  Status Close();

  const std::string& path() const { return path_; }
  bool read_only() const { return opts_.read_only; }

 private:
  Pool(std::string path, PoolOptions opts) : path_(std::move(path)), opts_(std::move(opts)) {}
  Result<sqlite3*> Connect();
  void Return(sqlite3* db);

  std::string path_;
  PoolOptions opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<sqlite3*> idle_;
  int open_ = 0;
  int leased_ = 0;
  bool closed_ = false;
};

}  // namespace tovra::sqlite
