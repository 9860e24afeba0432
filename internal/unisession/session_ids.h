// The two names of an agent session. The local id ("<root pid>-<start µs>")
// names it on the host and is read back by the session terminator; the cloud
// id is the name-based UUID that every cloud event carries, computable by any
// component from the name alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovra::unisession {

// The version-5 UUID in RFC 4122's OID namespace over "/" followed by name's
// bytes as given, as 36 lower-case characters. Pure; never fails.
std::string CloudSessionUUID(std::string_view name);

// The decimal root pid, "-", the decimal start in Unix microseconds.
std::string LocalSessionID(std::int64_t root_pid, std::int64_t start_us);

struct LocalIDParts {
  std::int64_t root_pid = 0;
  std::int64_t start_us = 0;
};
// The parts of a local id exactly as LocalSessionID writes it: a pid of at
// least 1 without sign or leading zero, "-", a start (a leading "-" only for
// a negative one). Anything else is malformed (none).
std::optional<LocalIDParts> ParseLocalSessionID(std::string_view id);

}  // namespace tovra::unisession
