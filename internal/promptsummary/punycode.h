// RFC 3492 Punycode, and the IDNA ASCII form of a host name label by label.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovra::promptsummary {

// The Punycode encoding of a UTF-8 text (without the "xn--" prefix); none
// for invalid UTF-8 or an overflow.
std::optional<std::string> PunycodeEncode(std::string_view utf8);

// Each label holding a non-ASCII character becomes "xn--" + its Punycode;
// no further mapping or validation. None when a label cannot be converted.
std::optional<std::string> HostToASCII(std::string_view host);

}  // namespace tovra::promptsummary
