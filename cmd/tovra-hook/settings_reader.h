// The file access of the hold checks and of the command-words kill file:
// bounded reads of regular files that never block on a FIFO or a device,
// folder listings and owner probes. The checks receive these as operations,
// so tests hand them fakes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::hook {

// The most any settings file read may be.
inline constexpr std::int64_t kSettingsReadCap = 4194304;

using ReadFn = std::function<Result<std::string>(const std::string& path)>;
using ListDirFn = std::function<Result<std::vector<std::string>>(const std::string& dir)>;

struct FileOwner {
  std::uint32_t uid = 0;
  mode_t mode = 0;
};
using OwnerFn = std::function<Result<FileOwner>(const std::string& path)>;

// A regular file's bytes: refuses a path that is not clean, anything but a
// regular file ("<path> is not a regular file (mode <mode>)") and a file
// over kSettingsReadCap ("<path> is larger than 4194304 bytes, the most the
// hold check reads"). A missing file keeps its not-exist error.
Result<std::string> ReadHoldSettingsFile(const std::string& path);
// The entry names of a folder, sorted; errors as the system gives them.
Result<std::vector<std::string>> OsListDirNames(const std::string& dir);
// The owner and mode of a path (links followed).
Result<FileOwner> OsFileOwner(const std::string& path);

// A file mode in its written form: a type letter (or '-') and nine
// permission letters, e.g. "-rw-rw-r--", "drwxr-xr-x".
std::string ModeString(mode_t mode);

}  // namespace tovra::hook
