// The XXH3 64-bit hash without seed, over a text's bytes.
#pragma once

#include <cstdint>
#include <string_view>

#include <xxhash.h>

namespace tovra::behavioral {

inline std::uint64_t Hash64(std::string_view s) { return XXH3_64bits(s.data(), s.size()); }

}  // namespace tovra::behavioral
