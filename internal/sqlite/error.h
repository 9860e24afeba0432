// Error values of SQLite calls that keep SQLite's result codes, and the
// classifiers the stores decide by (busy, constraint, corruption).
#pragma once

#include <sqlite3.h>

#include "internal/errors/error.h"

namespace tovra::sqlite {

// The result codes of a failed SQLite call, carried on the error value.
struct Code : ErrorDetail {
  Code(int primary, int extended) : primary(primary), extended(extended) {}
  int primary;   // e.g. SQLITE_BUSY
  int extended;  // e.g. SQLITE_CONSTRAINT_UNIQUE
};

// The text of an error value. kWithCode: SQLite's message followed by the
// code's name, e.g. "database is locked (SQLITE_BUSY)". kMessage: SQLite's
// message alone, for stores whose callers read the database's own words.
// Either way the codes are carried (CodeOf).
enum class ErrorText { kWithCode, kMessage };

// The connection's error for a call that returned rc; db may be nullptr (a
// failed open), then the text is the code's own description.
Error ErrorOf(sqlite3* db, int rc, ErrorText text = ErrorText::kWithCode);
// The connection's last error.
Error LastError(sqlite3* db, ErrorText text = ErrorText::kWithCode);

// The codes carried anywhere along the chain, or nullptr.
const Code* CodeOf(const Error& err);

// Busy: SQLITE_BUSY or SQLITE_LOCKED, or a text containing "SQLITE_BUSY",
// "database is locked" or "database table is locked".
bool IsBusy(const Error& err);
// Corruption: SQLITE_CORRUPT (11) or SQLITE_NOTADB (26), or a text containing
// "malformed", "btreeInitPage", "integrity check", "SQLITE_CORRUPT",
// "SQLITE_NOTADB", "file is not a database" or "database disk image".
bool IsCorruption(const Error& err);
// Any constraint failure (SQLITE_CONSTRAINT with whatever extended code).
bool IsConstraint(const Error& err);
// A unique-key conflict only: SQLITE_CONSTRAINT_UNIQUE or
// SQLITE_CONSTRAINT_PRIMARYKEY. Other constraint failures are not duplicates.
bool IsUniqueViolation(const Error& err);

}  // namespace tovra::sqlite
