// The guarded read-modify-write of one configuration file: the new content is
// written to a flushed temporary file beside it, and that file replaces the
// original in one rename only when a second read shows that nobody changed
// the file meanwhile. The original is never partly written; a temporary file
// never outlives a failed call.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::config {

inline constexpr int kEditAttempts = 5;

struct FileContent {
  std::string bytes;
  bool missing = false;  // the file does not exist (bytes empty)
};

// The file's current content; errors stop the edit as they are.
using ReadFunc = std::function<Result<FileContent>()>;
// The new content for the content read; errors stop the edit as they are.
using TransformFunc = std::function<Result<std::string>(std::string_view bytes, bool missing)>;

// Reads, transforms and writes path with the permission bits, under one lock
// for the whole process. When the second read differs from the first (in
// content or in existence) the attempt is thrown away and begins again, up
// to kEditAttempts times; then it fails with
//   "<path> kept changing while it was being rewritten (5 attempts); it is not written"
// and the file stays as the other writer left it.
Status EditFile(const std::string& path, const ReadFunc& read, const TransformFunc& transform,
                mode_t bits);

// Writes bytes to a new file named ".config-edit-<digits>.yaml" in the folder
// of path, created exclusively and owner-only, flushed to disk, then given
// the permission bits; returns its name. On failure nothing is left behind.
Result<std::string> WriteSyncedTemp(const std::string& path, std::string_view bytes, mode_t bits);

}  // namespace tovra::config
