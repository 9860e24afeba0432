// The audit stores' layer over SQLite: error values that keep SQLite's result
// codes, prepared statements whose values are always bound (no outside text is
// ever spliced into SQL), and a small pool of connections to one file.
//
// Every connection of a pool is opened through OpenConnection, with
// the pool's busy timeout, the pool's per-connection pragmas, and the SQL
// function stored_time_ns(text) registered (see below).
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/task/context.h"

namespace tovra::audit {

// The result codes of a failed SQLite call, carried on the error value.
struct SqliteCode : ErrorDetail {
  SqliteCode(int primary, int extended) : primary(primary), extended(extended) {}
  int primary;   // e.g. SQLITE_BUSY
  int extended;  // e.g. SQLITE_CONSTRAINT_UNIQUE
};

// The connection's last error as an error value with its codes; the text is
// SQLite's message followed by the code's name, e.g.
// "database is locked (SQLITE_BUSY)".
Error SqliteError(sqlite3* db);
Error SqliteError(sqlite3* db, int rc);

// The codes carried anywhere along the chain, or nullptr.
const SqliteCode* SqliteCodeOf(const Error& err);

// Busy: SQLITE_BUSY or SQLITE_LOCKED, or a text containing "SQLITE_BUSY",
// "database is locked" or "database table is locked".
bool IsBusyError(const Error& err);
// Corruption: SQLITE_CORRUPT (11) or SQLITE_NOTADB (26), or a text containing
// "malformed", "btreeInitPage", "integrity check", "SQLITE_CORRUPT",
// "SQLITE_NOTADB", "file is not a database" or "database disk image".
bool IsCorruptionError(const Error& err);
// A unique-key conflict only: SQLITE_CONSTRAINT_UNIQUE or
// SQLITE_CONSTRAINT_PRIMARYKEY. Other constraint failures are not duplicates.
bool IsUniqueViolation(const Error& err);

// Stored times are RFC 3339 texts written with different fraction widths, so
// their texts do not sort as their times. SQL reads them through the
// deterministic function stored_time_ns(text): nanoseconds since the Unix
// epoch (clamped to the int64 range), or NULL for a text that does not parse.
// Order and compare through it (or through ParsedTimeNs in C++), never through
// the raw text.
std::optional<int64_t> ParsedTimeNs(std::string_view text);
int64_t TimeNs(std::chrono::system_clock::time_point t);

// Runs SQL without parameters (pragmas, fixed schema statements, BEGIN/COMMIT).
Status Exec(sqlite3* db, const char* sql);

// A prepared statement. Bind* take the next parameter (1, 2, ...); a failure
// of preparation or binding is kept and returned by the next Step/Run.
class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  const std::optional<Error>& error() const { return error_; }

  Stmt& Bind(std::string_view text);
  Stmt& Bind(const std::string& text) { return Bind(std::string_view(text)); }
  Stmt& Bind(const char* text) { return Bind(std::string_view(text)); }
  Stmt& Bind(const std::optional<std::string>& text);  // NULL when absent
  // Binds without copying: the text must stay in place, unchanged, until the
  // statement has run and been reset (or rebound).
  Stmt& BindNoCopy(std::string_view text);
  Stmt& BindNoCopy(const std::string& text) { return BindNoCopy(std::string_view(text)); }
  Stmt& BindNoCopy(const std::optional<std::string>& text);
  Stmt& BindInt(int64_t v);
  Stmt& BindInt(const std::optional<int64_t>& v);
  Stmt& BindDouble(double v);
  Stmt& BindDouble(const std::optional<double>& v);
  Stmt& BindNull();

  // True while a row is available, false when done.
  Result<bool> Step();
  // Runs a statement that returns no rows; the number of changed rows.
  Result<int64_t> Run();
  // Resets for another run with fresh bindings; a bind error of the last run
  // is forgotten (a prepare error is kept).
  void Reset();

  bool IsNull(int col) const;
  std::string Text(int col) const;  // NULL reads as ""
  std::optional<std::string> OptText(int col) const;
  int64_t Int(int col) const;
  std::optional<int64_t> OptInt(int col) const;
  double Double(int col) const;
  std::optional<double> OptDouble(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int next_ = 1;
  std::optional<Error> error_;
};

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
// Safe from any thread.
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

// Installs a progress handler that interrupts the connection's statements once
// ctx is done; cleared when the guard ends.
class InterruptOnDone {
 public:
  InterruptOnDone(sqlite3* db, const task::Context& ctx);
  ~InterruptOnDone();
  InterruptOnDone(const InterruptOnDone&) = delete;
  InterruptOnDone& operator=(const InterruptOnDone&) = delete;

 private:
  sqlite3* db_;
  task::Context ctx_;
};

// The real path of a database file that may not exist yet: its folder
// resolved through links, then the file name as given. A link at the file
// itself is never resolved (opening refuses it). Keys one writer per file.
std::string RealDBPath(std::string_view path);

// Refuses a link, or anything but a regular file, at the database file or at
// its "-wal", "-shm" and "-journal" companions; missing ones are fine.
Status CheckStoreFiles(std::string_view path);

// The one open step of every store: the folder resolved (RealDBPath), the file
// and its companions checked (CheckStoreFiles), then sqlite3_open_v2 with the
// given flags and SQLITE_OPEN_NOFOLLOW, so SQLite itself refuses a link that
// appears after the check. A failure leaves no connection behind.
Result<sqlite3*> OpenConnection(std::string_view path, int flags);

}  // namespace tovra::audit
