// CONNECT targets: splitting "host:port" and the checks a target passes
// before any dial or any CONNECT line is written for it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/errors/error.h"

namespace tovra::forwardproxy {

struct HostPort {
  std::string host;  // brackets of an IPv6 literal removed
  std::string port;
};

// "host:port" or "[v6]:port" (the port may be empty); errors read as the
// standard library's ("missing port in address", "too many colons in
// address", ...).
Result<HostPort> SplitHostPort(std::string_view addr);

// host and port joined, an IPv6 host in square brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Refuses an empty target, control bytes (request smuggling), a target that
// is not host:port, an empty host, a port outside 1-65535, and a name over
// 253 bytes or holding a byte other than a letter, digit, "-", "." or "_".
// IP literals pass.
Status ValidateProxyTarget(std::string_view addr);

// A bare host name checked as host:443; an unbracketed IPv6 literal is
// bracketed first.
Status ValidateRelayHostname(std::string_view host);

}  // namespace tovra::forwardproxy
