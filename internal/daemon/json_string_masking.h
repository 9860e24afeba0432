// Masking of a JSON text value by value: every string (keys included) passes
// through the masker on its own and the document is written again, so a
// credential in one parameter hides that parameter only and the others stay
// readable. A text that is not JSON, or nests deeper than the walk goes,
// is masked as one text.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tovra::daemon {

inline constexpr int kMaskJSONMaxDepth = 64;

std::string MaskJSONStrings(std::string_view text, const std::function<std::string(std::string_view)>& mask);

}  // namespace tovra::daemon
