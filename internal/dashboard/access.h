// The tests of the local API's access chain, each a pure function of the
// request's texts: the loopback peer, the Host gate against DNS rebinding,
// localhost origins (CORS and cross-origin writes) and the bearer and CSRF
// comparisons, which take the same time wherever the first difference lies.
#pragma once

#include <string_view>

namespace tovra::dashboard {

// The peer address "host:port" ("[::1]:port" for IPv6) names 127.0.0.1, ::1
// or localhost exactly; an address without a port fails.
bool LoopbackPeer(std::string_view peer);

// The Host header is 127.0.0.1, localhost or [::1] with the given port;
// anything else, and an empty Host, fails.
bool HostAllowed(std::string_view host, int port);

// The value parses as a URL with a host, and that host without its port and
// brackets is 127.0.0.1, ::1 or localhost; the scheme is not examined.
bool IsLocalhostOrigin(std::string_view origin);

// The header is "Bearer " (this case, one space) followed by exactly the
// token; an empty token never matches.
bool BearerMatches(std::string_view authorization, std::string_view token);

// Both non-empty, of equal length and equal content; every byte is examined.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tovra::dashboard
