// Memorable agent names: a pure function of the caller's key, so the same
// address, tool and provider find the same agent again after a restart.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovra::forwardproxy {

// "<prefix>:<adjective>-<colour>-<animal>" from the FNV-1a hash of key; the
// prefix "agent" when empty.
std::string GenerateWordName(std::string_view prefix, std::string_view key);

// "derived_<parent name>_<4 hex digits of SHA-256(parent id:n)>".
std::string DeriveChildName(std::string_view parent_name, std::string_view parent_id, std::int64_t n);

}  // namespace tovra::forwardproxy
