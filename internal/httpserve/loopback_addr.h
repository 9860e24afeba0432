// The listen address of a loopback-only server: "127.0.0.1:6060" or
// "[::1]:8080". Only a literal loopback address passes (127.0.0.0/8 or ::1);
// host names, wildcard and routable addresses are refused, so no caller can
// put a server of this package on the network by configuration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::httpserve {

inline constexpr Sentinel kErrNotLoopback{"httpserve: listen address is not loopback"};
inline constexpr Sentinel kErrBadAddress{"httpserve: listen address is not host:port"};

struct LoopbackAddr {
  std::string host;  // the literal address, without brackets
  std::uint16_t port = 0;  // 0: the system picks a free port
  bool ipv6 = false;
};

// Fails with kErrBadAddress when addr is not "host:port" with a decimal port
// up to 65535, and with kErrNotLoopback when host is not a literal loopback
// address.
Result<LoopbackAddr> ParseLoopbackAddr(std::string_view addr);

// "127.0.0.1:6060", "[::1]:8080".
std::string FormatAddr(std::string_view host, std::uint16_t port);

}  // namespace tovra::httpserve
