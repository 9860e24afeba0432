// The directory and permission operations the local stores use when they open.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::filemode {

// Receives one formatted warning (without a line feed).
using WarnFunc = std::function<void(std::string_view message)>;

// Installs the function through which this package reports permission
// warnings; an empty function leaves the current one. Until one is installed,
// warnings go to standard error as "WARNING: <message>\n". Safe from any thread.
void SetWarnLogger(WarnFunc fn);

// Creates the directory and every missing parent with the bits 0711 (less the
// umask). An existing directory is no error and is left unchanged; any other
// failure of the creation is returned unchanged.
Status EnsureDataDir(std::string_view path);

// Creates path and its missing parents with bits; an
// existing directory (links followed) is no error, an existing non-directory
// is ENOTDIR. Errors read "mkdir <path>: <reason>".
Status MkdirAll(std::string_view path, mode_t bits);

// Creates each folder along path that is missing, from the top down, with
// bits (less the umask), and path itself with last_bits. Whatever already
// stands at a step, of any kind, is passed over: the caller checks the last
// folder itself. Errors read "mkdir <step>: <reason>".
Status MkdirEach(std::string_view path, mode_t bits, mode_t last_bits);

// The database file and its companions: the same name with "-wal", "-shm"
// and "-journal" appended.
std::vector<std::string> SQLiteSidecars(std::string_view db_path);

// Sets owner-only bits (0600) on each of SQLiteSidecars(db_path) that exists,
// without following a link. A file that cannot be tightened (a link, not a
// regular file, a failing chmod) is reported through the warn function and
// left as it is; missing files are skipped silently.
void SecureSQLite(std::string_view db_path);

}  // namespace tovra::filemode
