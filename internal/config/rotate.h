// Storing a new service or deploy token in the configuration file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::config {

inline constexpr int64_t kRotateReadCap = 1048576;

// Sets "token" in the file at path (a clean path), creating the file with
// bits 0600 when it is missing; a new file also gets "api_url" when api_url
// is not empty. An empty token does nothing. The file is read without
// following a final link (a link there is refused). Logs one info line on
// success.
Status RotateToken(const std::string& path, std::string_view token, std::string_view api_url);

// The transform of RotateToken: "token" set, and "api_url" too when the file
// was missing and api_url is not empty.
Result<std::string> RotatedConfig(std::string_view bytes, std::string_view token, bool missing,
                                  std::string_view api_url);

}  // namespace tovra::config
