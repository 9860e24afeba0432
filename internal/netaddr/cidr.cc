#include "internal/netaddr/cidr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace tovra::netaddr {

std::optional<Addr> ParseAddr(std::string_view text) {
  // inet_pton needs a terminated string; a NUL inside the view must not cut
  // the text short into something that parses.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  Addr a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

std::optional<Prefix> ParsePrefix(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::optional<Addr> addr = ParseAddr(text.substr(0, slash));
  if (!addr) return std::nullopt;
  const std::string_view bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return std::nullopt;
  int n = 0;
  for (const char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > addr->BitLen()) return std::nullopt;
  return Prefix{*addr, n};
}

Prefix Masked(const Prefix& p) {
  Prefix out = p;
  const int len = p.addr.BitLen() / 8;
  for (int i = 0; i < len; ++i) {
    const int keep = std::clamp(p.bits - i * 8, 0, 8);
    const auto mask = static_cast<std::uint8_t>(keep == 0 ? 0 : 0xFF << (8 - keep));
    out.addr.bytes[static_cast<std::size_t>(i)] &= mask;
  }
  return out;
}

bool Contains(const Prefix& p, const Addr& a) {
  if (p.addr.v4 != a.v4) return false;
  return Masked(p) == Masked(Prefix{a, p.bits});
}

bool Within(const Prefix& inner, const Prefix& outer) {
  return inner.addr.v4 == outer.addr.v4 && inner.bits >= outer.bits && Contains(outer, inner.addr);
}

bool Overlaps(const Prefix& a, const Prefix& b) {
  if (a.addr.v4 != b.addr.v4) return false;
  // Two prefixes overlap exactly when the shorter one contains the other.
  return a.bits <= b.bits ? Contains(a, b.addr) : Contains(b, a.addr);
}

std::string ToString(const Addr& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(a.v4 ? AF_INET : AF_INET6, a.bytes.data(), buf, sizeof buf) == nullptr) return {};
  return buf;
}

std::string ToString(const Prefix& p) { return fmt::format("{}/{}", ToString(p.addr), p.bits); }

}  // namespace tovra::netaddr
