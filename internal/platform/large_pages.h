// Asking the kernel to hold a file's bytes in its page cache as large pages.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/errors/error.h"

namespace tovra::platform {

// The size of one large page of the page cache (2 MiB).
inline constexpr std::size_t kLargePage = std::size_t{2} << 20;

// Collapses the page cache of fd's bytes [offset, offset + kLargePage) into
// one large page (madvise MADV_COLLAPSE over a private read-only mapping of
// that range, gone again on return). offset must be a multiple of kLargePage
// and the range within the file. Processes that map those bytes at an address
// that lines up with a large page then map all of them with one entry; the
// bytes themselves do not change. Fails where the kernel cannot (no support
// for large pages of files, the file open for writing, no large page free).
Status CollapseFileRange(int fd, std::uint64_t offset);

}  // namespace tovra::platform
