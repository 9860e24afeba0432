// White-space trimming as the manifest rules mean it: the Unicode white
// space of Go's unicode.IsSpace, not only ASCII blanks, so a name made of
// no-break spaces is as blank as one made of ordinary ones.
#pragma once

#include <string_view>

namespace tovra::manifest {

// s without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);
// True when s is empty or white space only.
inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

}  // namespace tovra::manifest
