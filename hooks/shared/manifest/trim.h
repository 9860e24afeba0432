// Blankness as the manifest rules mean it: the Unicode white space of
// textfmt::IsSpaceRune, not only ASCII blanks, so a name made of no-break spaces is
// as blank as one made of ordinary ones.
#pragma once

#include <string_view>

#include "internal/textfmt/space.h"

namespace tovra::manifest {

// True when s is empty or white space only.
inline bool IsBlank(std::string_view s) { return textfmt::TrimSpace(s).empty(); }

}  // namespace tovra::manifest
