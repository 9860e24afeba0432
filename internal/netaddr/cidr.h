// IP addresses and CIDR prefixes as the egress tables and the pack's private
// ranges compare them: parsing through inet_pton, masking, containment and
// overlap. An IPv4 address and an IPv6 one never compare equal, and no
// prefix of one family contains or overlaps a prefix of the other (an
// IPv4-mapped IPv6 address is an IPv6 address here).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovra::netaddr {

struct Addr {
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first 4 bytes, the rest 0
  bool v4 = false;

  int BitLen() const { return v4 ? 32 : 128; }
  bool operator==(const Addr&) const = default;
};

struct Prefix {
  Addr addr;
  int bits = 0;  // 0..addr.BitLen()

  bool operator==(const Prefix&) const = default;
};

// A dotted-quad IPv4 address or an IPv6 address (no zone, no brackets).
std::optional<Addr> ParseAddr(std::string_view text);

// "address/bits" with bits in decimal, no sign and no leading zero, at most
// the family's bit length. The address keeps its host bits; see Masked.
std::optional<Prefix> ParsePrefix(std::string_view text);

// The prefix with every bit past its length cleared (its network address).
Prefix Masked(const Prefix& p);

// Whether the address lies in the prefix.
bool Contains(const Prefix& p, const Addr& a);

// Whether inner lies wholly inside outer: same family, inner at least as long,
// and outer contains inner's address.
bool Within(const Prefix& inner, const Prefix& outer);

// Whether the two prefixes share any address.
bool Overlaps(const Prefix& a, const Prefix& b);

// inet_ntop's text ("10.0.0.0", "fe80::"), and "address/bits" for a prefix.
std::string ToString(const Addr& a);
std::string ToString(const Prefix& p);

}  // namespace tovra::netaddr
