// The command record's own walk over the syntax tree, separate from the
// analysis walk.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shellwords/record.h"

namespace tovra::shellwords {

// The segments of the text, or nullopt when the text is too long or too
// deep, does not parse, the walk failed or the deadline passed.
std::optional<std::vector<Segment>> WalkRecord(std::string_view text,
                                               std::function<std::string(std::string_view)> mask,
                                               std::chrono::nanoseconds timeout);

// The pieces of the classification, exposed for their tests.
std::string PlaceholderRule(std::string_view text);
std::string Role(std::string_view text);
std::string LenClass(size_t length);
// The last element of a path: the part after the last "/", trailing "/" ignored; "/"
// when nothing else remains, "." for the empty text.
std::string BaseName(std::string_view text);

}  // namespace tovra::shellwords
