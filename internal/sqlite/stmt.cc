#include "internal/sqlite/stmt.h"

namespace tovra::sqlite {

Status Exec(sqlite3* db, const char* sql, ErrorText text) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
  if (msg != nullptr) sqlite3_free(msg);
  if (rc != SQLITE_OK) return Fail(ErrorOf(db, rc, text));
  return {};
}

Stmt::Stmt(sqlite3* db, std::string_view sql, ErrorText text) : db_(db), text_(text) {
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) error_ = ErrorOf(db, rc, text_);
}

Stmt::~Stmt() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Stmt& Stmt::Bound(int rc) {
  if (rc != SQLITE_OK) error_ = ErrorOf(db_, rc, text_);
  return *this;
}

Stmt& Stmt::Bind(std::string_view text) {
  if (error_) return *this;
  return Bound(sqlite3_bind_text64(stmt_, next_++, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Stmt& Stmt::Bind(const std::optional<std::string>& text) { return text ? Bind(std::string_view(*text)) : BindNull(); }

Stmt& Stmt::BindNoCopy(std::string_view text) {
  if (error_) return *this;
  return Bound(sqlite3_bind_text64(stmt_, next_++, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

Stmt& Stmt::BindNoCopy(const std::optional<std::string>& text) {
  return text ? BindNoCopy(std::string_view(*text)) : BindNull();
}

Stmt& Stmt::BindInt(int64_t v) {
  if (error_) return *this;
  return Bound(sqlite3_bind_int64(stmt_, next_++, v));
}

Stmt& Stmt::BindInt(const std::optional<int64_t>& v) { return v ? BindInt(*v) : BindNull(); }

Stmt& Stmt::BindDouble(double v) {
  if (error_) return *this;
  return Bound(sqlite3_bind_double(stmt_, next_++, v));
}

Stmt& Stmt::BindDouble(const std::optional<double>& v) { return v ? BindDouble(*v) : BindNull(); }

Stmt& Stmt::BindNull() {
  if (error_) return *this;
  return Bound(sqlite3_bind_null(stmt_, next_++));
}

Result<bool> Stmt::Step() {
  if (error_) return Fail(*error_);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(ErrorOf(db_, rc, text_));
}

Result<int64_t> Stmt::Run() {
  auto r = Step();
  if (!r) return Fail(r.error());
  return static_cast<int64_t>(sqlite3_changes64(db_));
}

void Stmt::Reset() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  next_ = 1;
  // A failed bind belongs to the run it was made for; the prepared statement
  // itself is still good.
  error_.reset();
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Stmt::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

std::optional<int64_t> Stmt::OptInt(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int(col);
}

double Stmt::Double(int col) const { return sqlite3_column_double(stmt_, col); }

std::optional<double> Stmt::OptDouble(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Double(col);
}

}  // namespace tovra::sqlite
