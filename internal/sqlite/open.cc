#include "internal/sqlite/open.h"

#include <climits>
#include <cstdlib>

#include "internal/paths/filepath.h"
#include "internal/safeopen/safeopen.h"
#include "internal/sqlite/stmt.h"

namespace tovra::sqlite {

std::string RealDBPath(std::string_view path) {
  // No lexical clean before realpath: "link/../x.db" names x.db beside the
  // link's target, which is the file open(2) reaches.
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(path.substr(0, slash));
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  char buf[PATH_MAX];
  if (!base.empty() && base != "." && base != ".." && ::realpath(dir.c_str(), buf) != nullptr) {
    return paths::Join({std::string(buf), base});
  }
  return paths::Clean(path);
}

Status CheckStoreFiles(std::string_view path) {
  const std::string p(path);
  for (const std::string& name : {p, p + "-wal", p + "-shm", p + "-journal"}) {
    if (auto st = safeopen::CheckRegularOrMissing(name); !st) return st;
  }
  return {};
}

Result<sqlite3*> OpenConnection(std::string_view path_in, int flags) {
  // An in-memory database has no file to check.
  const bool memory = path_in == ":memory:";
  const std::string path = memory ? std::string(path_in) : RealDBPath(path_in);
  if (!memory) {
    if (auto st = CheckStoreFiles(path); !st) return Fail(st.error());
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    Error err = ErrorOf(db, rc);
    sqlite3_close_v2(db);
    return Fail(err);
  }
  return db;
}

Result<std::string> SetWAL(sqlite3* db, ErrorText text) {
  Stmt s(db, "PRAGMA journal_mode = WAL", text);
  auto row = s.Step();
  if (!row) return Fail(row.error());
  return *row ? s.Text(0) : std::string();
}

}  // namespace tovra::sqlite
