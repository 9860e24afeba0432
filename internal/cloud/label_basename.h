// Basename labels: the values of process_name and child_process must be a
// bare file name that renders as what it is (no directory part, no NUL,
// nothing that looks like a slash, no hidden character, no space but U+0020,
// at most 255 UTF-16 units). Producers build them with LabelBasename; the
// upload boundary bounds every event's basename labels again and counts each
// value it had to rewrite.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/cloud/event.h"

namespace tovra::cloud {

inline constexpr std::size_t kBasenameMaxUnits = 255;

// Any text made into a basename value; never fails.
std::string LabelBasename(std::string_view s);
// True when s already is one (the empty text is).
bool IsLabelBasename(std::string_view s);
// The fault reasons of s, in the order of kNameRepairs.
std::vector<std::string_view> BasenameFaults(std::string_view s);
// Whether a code point is shown as its escape in a basename value.
bool NeedsRendering(char32_t c);
// The event with its basename labels bounded; each rewritten value is
// counted per key and per reason, and the first of each (key, reason) logged.
// The input is not changed.
TovraEvent BoundBasenameLabels(const TovraEvent& event);

}  // namespace tovra::cloud
