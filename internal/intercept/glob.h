// The glob of the local policy file's domain rules and of risk scoring's
// tool patterns.
#pragma once

#include <string_view>

namespace tovra::intercept {

// Whether pattern matches the whole text: "*" any run of bytes (also none;
// consecutive stars count as one), "?" exactly one byte, every other byte
// itself, case-sensitively; no escapes, no classes. The empty pattern matches
// only the empty text. Pure; time linear in practice (no recursion).
bool GlobMatch(std::string_view pattern, std::string_view text);

}  // namespace tovra::intercept
