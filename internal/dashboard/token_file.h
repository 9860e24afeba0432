// The local API's bearer token file, "dashboard-token" in the data folder:
// the token and one newline, owner-only. Read link-safely (a regular file of
// at most 4 KiB; a link, FIFO or larger file counts as unreadable); a new
// token is written through the synced atomic writer, never through a link.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::dashboard {

inline constexpr std::string_view kTokenFileName = "dashboard-token";
inline constexpr std::size_t kTokenFileCap = 4096;

std::string TokenFilePath(std::string_view data_dir);

// The token in the file at path with surrounding white space trimmed; an
// error when the file is missing, not a regular file, a link, or over the cap.
Result<std::string> ReadTokenFile(std::string_view path);

// 64 lowercase hexadecimal characters from 32 secure random bytes.
Result<std::string> NewHexToken();

// The token of data_dir's file; when that is unreadable or empty, a new one
// written to the file (0600) with "Dashboard API token generated: <path>" on
// err. A failed write is logged with the path only: the new token still
// holds for this process. Fails only when no random token can be made.
Result<std::string> LoadOrCreateToken(std::string_view data_dir, std::ostream& err);

}  // namespace tovra::dashboard
