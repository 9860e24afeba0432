// Rescue of top-level string members from a payload that does not parse.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

namespace tovra::envelope {

// The wanted keys' complete string values at the top level of the bytes
// (the last one wins), found in one forward scan. Values cut off by the end
// of the input, and values of any other type, are not found. Never fails.
std::map<std::string, std::string> Salvage(std::string_view bytes, const std::set<std::string, std::less<>>& wanted);

}  // namespace tovra::envelope
