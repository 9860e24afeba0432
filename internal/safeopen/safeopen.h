// Path-based opening and reading of regular files for places other accounts can
// write to: every path must be clean, every read has a byte cap, and the
// no-follow forms refuse a final symbolic link. Opens never block on a FIFO or
// device: they are opened non-blocking and refused by type after the open.
// Stateless; safe from any thread. Missing files give the platform's not-found
// error (IsNotExist), never a sentinel of this file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/safeopen/file.h"

namespace tovra::safeopen {

inline constexpr Sentinel kErrNotClean{"safeopen: path is not clean"};
inline constexpr Sentinel kErrLeafLink{"safeopen: leaf is a symlink"};
inline constexpr Sentinel kErrNotRegular{"safeopen: not a regular file"};
inline constexpr Sentinel kErrNotDirectory{"safeopen: not a directory"};
inline constexpr Sentinel kErrCapExceeded{"safeopen: file exceeds size cap"};
inline constexpr Sentinel kErrNotOwned{"safeopen: not owned by this user"};

// The whole regular file at path, at most cap bytes (cap must be positive).
// ReadFile follows a final link; ReadFileNoFollow refuses it with kErrLeafLink.
Result<std::string> ReadFile(std::string_view path, int64_t cap);
Result<std::string> ReadFileNoFollow(std::string_view path, int64_t cap);

// A read-only handle of the regular file at path.
Result<File> Open(std::string_view path);
Result<File> OpenNoFollow(std::string_view path);

// A handle of the regular file at path opened with the given open(2) flags and
// creation bits (appending, creating, exclusive creation); a final link is
// refused with kErrLeafLink. The handle is in blocking mode.
Result<File> OpenFileNoFollow(std::string_view path, int flags, mode_t bits);

// The regular file at path opened for appending (O_WRONLY | O_APPEND), created
// with bits when missing, for files this process alone should write: a final
// link is refused (kErrLeafLink), so is anything but a regular file (a FIFO
// never blocks the open: kErrNotRegular) and a file whose owner is not the
// effective user (kErrNotOwned). The handle is in blocking mode.
Result<File> OpenAppendOwned(std::string_view path, mode_t bits);

// Succeeds when nothing is at path or it is a regular file; a link there is
// kErrLeafLink and any other kind of file kErrNotRegular. For names that a
// library opens by itself, checked before handing the name over.
Status CheckRegularOrMissing(std::string_view path);

// Flushes the entries of the directory at path to disk; a final link is refused.
Status SyncDir(std::string_view path);

// The capped read behind ReadFile: at most cap bytes of the open handle, named
// path in errors. Fails with kErrCapExceeded when the file is or grows larger.
Result<std::string> ReadAll(const File& file, std::string_view path, int64_t cap);

// A file's type as messages show it: the type letters of the mode and nine
// dashes ("d---------" for a directory, "p---------" for a FIFO).
std::string FileTypeString(mode_t mode);

}  // namespace tovra::safeopen
