// Cutting an oversized tool input so that its event still fits in one frame.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::hookwire {

// "…[tovra:truncated]": 20 bytes, 22 as a JSON string.
inline constexpr std::string_view kTruncatedMarker = "\xe2\x80\xa6[tovra:truncated]";

struct BoundedToolInput {
  std::string input;                   // raw JSON, at most the budget when possible
  std::vector<std::string> shortened;  // keys whose string values were cut, ascending
  std::vector<std::string> replaced;   // keys replaced by the marker, and notes, ascending
};

// Returns raw unchanged when it is at most budget bytes. Otherwise an object
// is re-encoded with members in ascending key order, its largest members cut
// (strings keep their start plus the marker; other values become the marker
// string) until it fits; a non-object becomes one marked JSON string
// ("(non-object tool_input)" noted); when nothing fits, "(key names exceed
// budget)" is noted and the whole text becomes one marked string. A budget
// below 22 still yields the 22-byte marker string.
BoundedToolInput BoundToolInput(std::string_view raw, std::int64_t budget);

// The marker's JSON string (22 bytes), for a dropped or unreadable input.
std::string DroppedToolInput();

}  // namespace tovra::hookwire
