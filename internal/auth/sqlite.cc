#include "internal/auth/sqlite.h"

namespace tovra::auth::detail {

Conn::~Conn() {
  if (db != nullptr) sqlite3_close_v2(db);
}

Error SqliteError(sqlite3* db) { return Error(db == nullptr ? "sqlite: out of memory" : sqlite3_errmsg(db)); }

Status Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return Fail(SqliteError(db));
  return {};
}

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
    error_ = SqliteError(db);
  }
}

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

Stmt& Stmt::Bind(std::string_view text) {
  if (!error_ && sqlite3_bind_text(stmt_, next_++, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
                     SQLITE_OK) {
    error_ = SqliteError(db_);
  }
  return *this;
}

Stmt& Stmt::BindInt(int64_t v) {
  if (!error_ && sqlite3_bind_int64(stmt_, next_++, v) != SQLITE_OK) error_ = SqliteError(db_);
  return *this;
}

Result<bool> Stmt::Step() {
  if (error_) return Fail(*error_);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  error_ = SqliteError(db_);
  return Fail(*error_);
}

Result<int64_t> Stmt::Run() {
  auto r = Step();
  if (!r) return Fail(r.error());
  return static_cast<int64_t>(sqlite3_changes(db_));
}

std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

}  // namespace tovra::auth::detail
