// Prepared statements whose values are always bound (no outside text is ever
// spliced into SQL), and Exec for SQL without parameters.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/sqlite/error.h"

namespace tovra::sqlite {

// Runs SQL without parameters (pragmas, fixed schema statements, BEGIN/COMMIT).
Status Exec(sqlite3* db, const char* sql, ErrorText text = ErrorText::kWithCode);

// A prepared statement, finalised when destroyed. Bind* take the next
// parameter (1, 2, ...); a failure of preparation or binding is kept and
// returned by the next Step/Run. The connection must outlive the statement and
// be used by one thread at a time.
class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql, ErrorText text = ErrorText::kWithCode);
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
  Stmt& Bound(int rc);

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  ErrorText text_;
  int next_ = 1;
  std::optional<Error> error_;
};

}  // namespace tovra::sqlite
