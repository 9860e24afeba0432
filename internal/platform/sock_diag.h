// One TCP socket of this machine found by its exact four-tuple through the
// kernel's socket diagnostics (netlink sock_diag): one request, one answer,
// no walk over the socket table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::platform {

// A connection's four-tuple as the sought socket sees it: src is its own
// end, dst its peer's. IPv4 addresses fill the first 4 bytes.
struct TCPTuple {
  bool v6 = false;
  std::array<std::uint8_t, 16> src{};
  std::array<std::uint8_t, 16> dst{};
  std::uint16_t sport = 0;
  std::uint16_t dport = 0;
};

struct TCPSocketFacts {
  // The socket's owner as the kernel recorded it at creation.
  std::uint32_t uid = 0;
  // The socket's inode: 0 for one no process holds any more (an orphan
  // closing down, a time-wait entry).
  std::uint64_t inode = 0;
  std::uint8_t state = 0;
};

// The socket with exactly this tuple (a v6 tuple of IPv4-mapped addresses
// also finds the IPv4 socket). None when the kernel has no such socket.
// Fails when netlink cannot be used, the kernel refuses the request, no
// answer comes within timeout_ms, or the answer does not parse.
Result<std::optional<TCPSocketFacts>> FindTCPSocket(const TCPTuple& tuple, int timeout_ms = 1000);

// Reads one answer to the request numbered seq (the part of FindTCPSocket
// after the receive).
Result<std::optional<TCPSocketFacts>> ParseSockDiagAnswer(std::string_view answer, std::uint32_t seq);

}  // namespace tovra::platform
