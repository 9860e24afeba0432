#include "internal/dashboard/hidden_ranges.h"

#include <cstdint>
#include <mutex>

#include <fmt/format.h>

#include "internal/textutil/hidden.h"

namespace tovra::dashboard {

std::string HiddenRangesJSON(const std::function<bool(char32_t)>& hidden) {
  constexpr char32_t kLast = 0x10FFFF;
  std::string out = "[";
  for (char32_t c = 0; c <= kLast; ++c) {
    if (!hidden(c)) continue;
    const char32_t first = c;
    while (c < kLast && hidden(c + 1)) ++c;
    if (out.size() > 1) out += ',';
    out += fmt::format("[{},{}]", static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(c));
  }
  out += ']';
  return out;
}

const std::string& ViewerHiddenRanges() {
  static std::once_flag once;
  static std::string ranges;
  std::call_once(once, [] { ranges = HiddenRangesJSON(textutil::IsHiddenOrControl); });
  return ranges;
}

}  // namespace tovra::dashboard
