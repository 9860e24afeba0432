// What the presentation needs of a held request beyond its summary: the one
// value the call is about, the host of a URL it fetches, and the user's home.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovra::approval::prompt {

struct Target {
  std::string text;
  bool only = false;  // nothing else meaningful in the input
};
Target PresentTarget(std::string_view tool, std::string_view tool_input);

// The host of the input's "url" member without port or brackets, or empty.
std::string PresentRequestHost(std::string_view tool_input);

// The home of a numeric user id. This build's user ids are security
// identifiers, so a numeric lookup never succeeds: always empty.
std::string HomeOfUID(std::int64_t uid);

}  // namespace tovra::approval::prompt
