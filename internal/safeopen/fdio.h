// The reading and writing loops over an open descriptor that the file,
// log and hook writers share: partial transfers are continued and EINTR is
// retried, so a caller sees either all of its bytes or one error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::safeopen {

// Writes all of bytes to fd. A failed write is errno's error as "<what>:
// <reason>"; a write that takes no byte is "<what>: short write".
Status WriteAll(int fd, std::string_view bytes, std::string_view what);

// Reads fd until its end or until limit bytes are in, whichever comes first,
// into a buffer of first bytes (at most limit) that doubles as it fills. A
// failed read is errno's error as "<what>: <reason>". Callers that cap a file
// ask for one byte past the cap, so that a larger file shows.
Result<std::string> ReadUpTo(int fd, std::uint64_t limit, std::size_t first, std::string_view what);

}  // namespace tovra::safeopen
