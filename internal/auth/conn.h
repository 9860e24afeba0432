// The registry's connection: one per database file in the process, shared by
// every read-write handle (sqlite/writers.h), and the statement kinds it runs.
// The registry's errors carry the database's own message unchanged, so
// callers print what SQLite said; the codes ride along for classifiers.
#pragma once

#include <sqlite3.h>

#include <mutex>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/sqlite/stmt.h"

namespace tovra::auth::detail {

struct Conn {
  std::mutex mu;  // held for every statement and for a whole transaction
  sqlite3* db = nullptr;
  std::string path;
  bool read_only = false;
  ~Conn() {
    if (db != nullptr) sqlite3_close_v2(db);
  }
};

class Stmt : public sqlite::Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql) : sqlite::Stmt(db, sql, sqlite::ErrorText::kMessage) {}
};

// Runs SQL without parameters (schema, pragmas, BEGIN/COMMIT). Caller holds mu.
inline Status Exec(sqlite3* db, const char* sql) { return sqlite::Exec(db, sql, sqlite::ErrorText::kMessage); }

}  // namespace tovra::auth::detail
