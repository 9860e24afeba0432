// HKDF with SHA-256 (RFC 5869).
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/crypto/secret.h"
#include "internal/errors/error.h"

namespace tovra::crypto {

// length bytes (at most 255 * 32) of HKDF-SHA256 output from the input keying
// material, salt and info; an empty salt is the RFC's string of zeros.
Result<Secret> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                          std::size_t length);

}  // namespace tovra::crypto
