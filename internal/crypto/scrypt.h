// scrypt (RFC 7914). N = 2^17 with r = 8 needs 128 MiB of working memory; the
// memory limit is raised to what the parameters need, so the call is refused
// only when the machine cannot provide it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/crypto/secret.h"
#include "internal/errors/error.h"

namespace tovra::crypto {

// length bytes derived from the password and salt. N must be a power of two
// greater than 1.
Result<Secret> Scrypt(std::string_view password, std::string_view salt, uint64_t n, uint32_t r,
                      uint32_t p, std::size_t length);

}  // namespace tovra::crypto
