#include "internal/sqlite/error.h"

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tovra::sqlite {
namespace {

const char* CodeName(int rc) {
  switch (rc & 0xff) {
    case SQLITE_ERROR: return "SQLITE_ERROR";
    case SQLITE_INTERNAL: return "SQLITE_INTERNAL";
    case SQLITE_PERM: return "SQLITE_PERM";
    case SQLITE_ABORT: return "SQLITE_ABORT";
    case SQLITE_BUSY: return "SQLITE_BUSY";
    case SQLITE_LOCKED: return "SQLITE_LOCKED";
    case SQLITE_NOMEM: return "SQLITE_NOMEM";
    case SQLITE_READONLY: return "SQLITE_READONLY";
    case SQLITE_INTERRUPT: return "SQLITE_INTERRUPT";
    case SQLITE_IOERR: return "SQLITE_IOERR";
    case SQLITE_CORRUPT: return "SQLITE_CORRUPT";
    case SQLITE_NOTFOUND: return "SQLITE_NOTFOUND";
    case SQLITE_FULL: return "SQLITE_FULL";
    case SQLITE_CANTOPEN: return "SQLITE_CANTOPEN";
    case SQLITE_PROTOCOL: return "SQLITE_PROTOCOL";
    case SQLITE_SCHEMA: return "SQLITE_SCHEMA";
    case SQLITE_TOOBIG: return "SQLITE_TOOBIG";
    case SQLITE_CONSTRAINT: return "SQLITE_CONSTRAINT";
    case SQLITE_MISMATCH: return "SQLITE_MISMATCH";
    case SQLITE_MISUSE: return "SQLITE_MISUSE";
    case SQLITE_RANGE: return "SQLITE_RANGE";
    case SQLITE_NOTADB: return "SQLITE_NOTADB";
    default: return "SQLITE_UNKNOWN";
  }
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

Error ErrorOf(sqlite3* db, int rc, ErrorText text) {
  // The extended code is the connection's only while it belongs to this call.
  const int ext = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  const int code = (ext & 0xff) == (rc & 0xff) ? ext : rc;
  std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (text == ErrorText::kWithCode) msg = fmt::format("{} ({})", msg, CodeName(code));
  return Error(std::move(msg)).WithDetail(std::make_shared<Code>(code & 0xff, code));
}

Error LastError(sqlite3* db, ErrorText text) {
  return ErrorOf(db, db != nullptr ? sqlite3_errcode(db) : SQLITE_ERROR, text);
}

const Code* CodeOf(const Error& err) { return As<Code>(err); }

bool IsBusy(const Error& err) {
  if (const Code* c = CodeOf(err); c != nullptr && (c->primary == SQLITE_BUSY || c->primary == SQLITE_LOCKED)) {
    return true;
  }
  const std::string& t = err.Text();
  return Contains(t, "SQLITE_BUSY") || Contains(t, "database is locked") || Contains(t, "database table is locked");
}

bool IsCorruption(const Error& err) {
  if (const Code* c = CodeOf(err); c != nullptr && (c->primary == SQLITE_CORRUPT || c->primary == SQLITE_NOTADB)) {
    return true;
  }
  const std::string& t = err.Text();
  for (std::string_view s : {"malformed", "btreeInitPage", "integrity check", "SQLITE_CORRUPT", "SQLITE_NOTADB",
                             "file is not a database", "database disk image"}) {
    if (Contains(t, s)) return true;
  }
  return false;
}

bool IsConstraint(const Error& err) {
  const Code* c = CodeOf(err);
  return c != nullptr && c->primary == SQLITE_CONSTRAINT;
}

bool IsUniqueViolation(const Error& err) {
  const Code* c = CodeOf(err);
  return c != nullptr && (c->extended == SQLITE_CONSTRAINT_UNIQUE || c->extended == SQLITE_CONSTRAINT_PRIMARYKEY);
}

}  // namespace tovra::sqlite
