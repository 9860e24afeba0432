// Name-based identifiers: the same namespace and name give the same UUID in
// every process and on every host.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovra::ids {

using UUIDBytes = std::array<std::uint8_t, 16>;

// RFC 4122's OID namespace, 6ba7b812-9dad-11d1-80b4-00c04fd430c8.
inline constexpr UUIDBytes kNamespaceOID = {0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1,
                                            0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// The version-5 (SHA-1) UUID of RFC 4122 section 4.3 over the namespace's 16
// bytes followed by the name's bytes as given (no folding or trimming), in
// the 36-character lower-case hyphenated form. Stateless; safe from any
// thread; never fails.
std::string NameUUIDv5(const UUIDBytes& ns, std::string_view name);

// The 8-4-4-4-12 lower-case form of 16 bytes.
std::string FormatUUID(const UUIDBytes& b);

}  // namespace tovra::ids
