// Host names as the forward proxy sees them: "host", "host:port",
// "[v6]" or "[v6]:port".
#pragma once

#include <string_view>

namespace tovra::intercept {

// host without a trailing ":port": everything before the last ':', unless a
// ']' comes after it (a bracketed IPv6 literal without port, kept whole). A
// bracketed literal with a port keeps its brackets; a bare IPv6 literal loses
// the part after its last colon. A view into host.
std::string_view StripPort(std::string_view host);

}  // namespace tovra::intercept
