// The capability vocabulary shared by the behavioural package and the
// intent-frame extraction: an action's verb selects one of 12 capability
// indices (11 for any verb the vocabulary lacks), and the names of the
// confidence bands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovra::behavioral {

inline constexpr int kCapabilities = 12;
inline constexpr int kOtherCapability = 11;

// Exact lookup of an already lower-cased verb in the 32-verb vocabulary.
std::optional<int> VerbCapability(std::string_view lower_verb);

// The lower-cased text after the last "." of a canonical action; the whole
// text lower-cased when it has no "." or ends in one.
std::string ExtractVerb(std::string_view canonical);

// The vocabulary entry of the action's verb, 11 when there is none.
int CapabilityIndex(std::string_view canonical);

struct CanonicalParts {
  std::string domain, server, tool;
};
// Cut at the first two ":"; "unknown" for a missing part.
CanonicalParts SplitCanonical(std::string_view canonical);

enum class ConfidenceBand : int { kKnownSafe = 0, kUncertain = 1, kAnomalous = 2 };
// "KNOWN_SAFE", "UNCERTAIN", "ANOMALOUS", any other value "UNKNOWN".
std::string_view String(ConfidenceBand band);

}  // namespace tovra::behavioral
