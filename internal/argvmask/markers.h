// The marker vocabulary of argument and shell-line masking. A structural
// marker names the rule that hid a value; the redaction marker stands for a
// whole vector, line or word that could not be masked in place. Every rule
// leaves a value alone that already is a marker, so repeated passes settle.
#pragma once

#include <string>
#include <string_view>

#include "internal/classify/mask.h"

namespace tovra::argvmask {

inline constexpr std::string_view kTokPrefix = "<tovra:masked:argv-";
inline constexpr std::string_view kRedacted = classify::kRedactionMarker;

// "<tovra:masked:argv-" + rule + ">".
std::string Tok(std::string_view rule);

// True when s holds a structural marker and, with every complete marker
// removed, only the separators ':', '=', '@', blank and quotes remain. A
// marker prefix without a later '>' makes s not a marker.
bool IsTok(std::string_view s);

// Position just past the '>' of a complete marker that starts at i, or npos
// when no complete marker starts there.
std::size_t TokEndAt(std::string_view s, std::size_t i);

}  // namespace tovra::argvmask
