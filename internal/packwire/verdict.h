// The health word of a pack self-test and of its kernel part.
#pragma once

#include <string>
#include <string_view>

namespace tovra::packwire {

using Verdict = std::string;
inline constexpr std::string_view kVerdictArmed = "armed";
inline constexpr std::string_view kVerdictPartial = "partial";
inline constexpr std::string_view kVerdictNoneLive = "none_live";
inline constexpr std::string_view kVerdictNoRules = "no_rules";

}  // namespace tovra::packwire
