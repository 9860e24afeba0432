// Masking of content: every secret occurrence a scan placed is replaced by a
// marker naming its rule, and further copies of a found secret go with it.
// Personal data is reported but left in the text. Masking fails closed: when
// any secret occurrence cannot be placed, the whole text becomes the
// redaction marker. The entry point is Engine::ScanAndMask.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/classify/candidate.h"

namespace tovra::classify {

// Stands for a whole text that holds a secret which could not be placed.
inline constexpr std::string_view kRedactionMarker = "[tovra:redacted:unmaskable-secret-detected]";
inline constexpr std::string_view kMaskMarkerPrefix = "[tovra:masked:";
// A found secret at least this long is also replaced where it occurs again
// without being found there.
inline constexpr std::size_t kMinRepeatedCopy = 12;
// Longest rule id text a marker carries.
inline constexpr std::size_t kMaxMarkerRule = 48;

struct MaskOutcome {
  std::string text;
  int replacements = 0;
  int unlocatable = 0;
};

// Masks the secret candidates (IsSecretRule) of a scan, in scan order, in
// text. Candidates of other rules are ignored; the finding cap plays no part.
MaskOutcome MaskCandidates(std::string_view text, const std::vector<Candidate>& candidates);

// The rule id as a marker carries it: a-z, 0-9, ':', '.', '_' and '-' kept,
// A-Z lowered, every other byte '-', at most 48 bytes; "unknown" when empty.
std::string SanitizeRuleID(std::string_view rule_id);

// "[tovra:masked:" + SanitizeRuleID(rule_id) + "]".
std::string MaskToken(std::string_view rule_id);

}  // namespace tovra::classify
