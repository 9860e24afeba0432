// The glob of risk patterns over tool names.
#pragma once

#include <string_view>

namespace tovra::risk {

// Whether glob matches the whole text: "*" any run of bytes (also none;
// consecutive stars count as one), "?" exactly one byte, every other byte
// itself, case-sensitively.
bool GlobMatch(std::string_view glob, std::string_view text);

}  // namespace tovra::risk
