// The one open step of every store, its link-safe checks, and WAL mode.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/sqlite/error.h"

namespace tovra::sqlite {

// The real path of a database file that may not exist yet: its folder
// resolved through links as the system resolves it (a ".." after a linked
// folder climbs out of the link's target), then the file name as given. A
// link at the file itself is never resolved (opening refuses it). A folder
// that does not resolve leaves the path cleaned lexically. Keys one writer per
// file (writers.h).
std::string RealDBPath(std::string_view path);

// Refuses a link, or anything but a regular file, at the database file or at
// its "-wal", "-shm" and "-journal" companions; missing ones are fine.
Status CheckStoreFiles(std::string_view path);

// The folder resolved (RealDBPath), the file and its companions checked
// (CheckStoreFiles), then sqlite3_open_v2 with the given flags and
// SQLITE_OPEN_NOFOLLOW, so SQLite itself refuses a link that appears after
// the check. ":memory:" opens without a file. A failure leaves no connection
// behind; the caller closes the one returned.
Result<sqlite3*> OpenConnection(std::string_view path, int flags);

// "PRAGMA journal_mode = WAL"; the journal mode in force afterwards ("wal",
// or what the database kept, e.g. "memory" for an in-memory one; "" when the
// pragma returned no row).
Result<std::string> SetWAL(sqlite3* db, ErrorText text = ErrorText::kWithCode);

}  // namespace tovra::sqlite
