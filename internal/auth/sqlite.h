// The registry's thin layer over SQLite: the shared connection of one
// database file and a prepared statement whose values are always bound,
// never spliced into the SQL text.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::auth::detail {

struct Conn {
  std::mutex mu;  // held for every statement and for a whole transaction
  sqlite3* db = nullptr;
  std::string path;
  bool read_only = false;
  ~Conn();
};

// The connection's current error as an error value.
Error SqliteError(sqlite3* db);

// Runs SQL without parameters (schema, pragmas, BEGIN/COMMIT). Caller holds mu.
Status Exec(sqlite3* db, const char* sql);

class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // The preparation's error, if any; every later call is then a no-op.
  const std::optional<Error>& prepare_error() const { return error_; }

  Stmt& Bind(std::string_view text);
  Stmt& BindInt(int64_t v);

  // True while a row is available, false when done.
  Result<bool> Step();
  // Runs a statement that returns no rows; the number of changed rows.
  Result<int64_t> Run();

  std::string Text(int col) const;  // NULL reads as ""
  bool IsNull(int col) const;
  int64_t Int(int col) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int next_ = 1;
  std::optional<Error> error_;
};

}  // namespace tovra::auth::detail
