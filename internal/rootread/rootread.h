// Opening and reading a file through a handle on a root folder, so that the
// name cannot lead outside that folder: absolute names, ".." steps above the
// root and links whose targets leave the root are refused; links that stay
// inside are followed. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/safeopen/file.h"

namespace tovra::rootread {

inline constexpr Sentinel kErrNotRegularFile{"not a regular file"};
inline constexpr Sentinel kErrReadLimit{"file larger than the read limit"};

// The limit ReadBounded applies when given 0 or less: 8 MiB.
inline constexpr int64_t kDefaultReadLimit = 8 * 1024 * 1024;

// A read-only handle of the regular file `name` inside `root`. An escape fails
// with an error carrying EXDEV ("openat NAME: path escapes from parent").
Result<safeopen::File> Open(std::string_view root, std::string_view name);
// Open, ReadBounded, close.
Result<std::string> Under(std::string_view root, std::string_view name, int64_t limit);
// Resolves every link in path, then opens the last element inside its folder.
Result<safeopen::File> OpenPath(std::string_view path);
Result<std::string> Path(std::string_view path, int64_t limit);
// At most limit bytes of the handle (kDefaultReadLimit when limit <= 0);
// more fails with kErrReadLimit.
Result<std::string> ReadBounded(const safeopen::File& file, int64_t limit);

// Opens `name` relative to the directory descriptor `dirfd` without ever
// leaving it, with the given open(2) flags (O_NOFOLLOW is implied for every
// element; links are resolved here). Returns the new descriptor. Uses
// openat2(RESOLVE_BENEATH) where the kernel has it.
Result<int> OpenBeneath(int dirfd, std::string_view name, int flags);

namespace detail {
// The element-by-element fallback of OpenBeneath, for kernels without openat2.
Result<int> OpenBeneathWalk(int dirfd, std::string_view name, int flags);
}  // namespace detail

}  // namespace tovra::rootread
