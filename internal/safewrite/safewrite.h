// Writing, creating, removing and testing files so that no link anywhere on
// the path can redirect the operation, and replacing whole files atomically
// through a uniquely named temporary file in the same folder.
//
// Every write first refuses a path whose element or existing ancestor is a
// symbolic link, creates missing parent folders (0755) and refuses again, so a
// refused link never leads to a partial write. Stateless; safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::safewrite {

inline constexpr Sentinel kErrTraversesLink{"path traverses a symlink"};
inline constexpr Sentinel kErrRemoveNotDir{"remove target is not a directory"};
inline constexpr Sentinel kErrWriteNotRegular{"write target is not a regular file"};

// Replaces the file at path with bytes in one rename of a fresh temporary file
// <base>.<pid>.<16 hex>.tmp created with bits; readers see the old or the new
// content, never a mix. The data is not flushed to disk: after a power loss the
// file may be empty or old. Use only for files that can be rebuilt (summaries,
// caches, footprints). After the rename, stale temporary files of this target
// left in the folder by writers that died are swept (warnings only).
Status WriteFileAtomic(std::string_view path, std::string_view bytes, mode_t bits);

// WriteFileAtomic that also flushes the temporary file before the rename and
// the folder after it, so a completed call survives a power loss. Required for
// keys, tokens, machine identity, key-rotation state, daemon state files
// (budget meter, lane state, tenant pin, sync cursor, configuration written by
// setup) and evidence.
Status WriteFileAtomicSync(std::string_view path, std::string_view bytes, mode_t bits);

// Writes the file in place (create or truncate; bits apply on creation). A
// final link is refused by the open itself; a FIFO, socket or device is
// refused without blocking.
Status WriteFileNoFollow(std::string_view path, std::string_view bytes, mode_t bits);

// Creates a new file only: an existing one fails with an error for which
// IsExist holds, and is left unchanged.
Status CreateFileNoFollow(std::string_view path, std::string_view bytes, mode_t bits);

// Whether an entry exists at path (a final link counts as existing); a link on
// the way fails with kErrTraversesLink.
Result<bool> ExistsNoFollow(std::string_view path);

// Removes a regular file (kErrWriteNotRegular otherwise) or an empty folder
// (kErrRemoveNotDir otherwise); a link on the way fails with kErrTraversesLink.
Status RemoveFileNoFollow(std::string_view path);
Status RemoveEmptyDirNoFollow(std::string_view path);

// The permission bits (low nine) of an existing regular file that is not a
// link; nullopt otherwise.
std::optional<uint32_t> FileModeNoFollow(std::string_view path);

// The link test of every write, for callers that write by other means.
Status PrecheckOverwrite(std::string_view path);

// Ownership changes are not part of this build's stand-in: always fails.
Status ChownTreeNoFollow(std::string_view path, int64_t owner);

}  // namespace tovra::safewrite
