// Validation of command-word clauses (command_words and pipeline stages):
// programs, the four argument glob lists, option and environment binds,
// exclusions, list sizes and the "unclassified" tool-type selector. Each
// problem text is a location, a problem code and a detail; nothing stops
// early, so one refusal lists every problem of the pack.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/packwire/pack.h"

namespace tovra::packwire {

// The pipeline and tool-type checks of every rule, in rule order.
std::vector<std::string> ValidateV4Fields(const Pack& pack);

// The checks of one clause under its location ("rule \"r\": command_words[0]").
std::vector<std::string> ClauseProblems(std::string_view location, const WordPattern& clause);

// The problems of one glob list named `name`; `present` tells an explicitly
// empty list (refused) from an absent one.
std::vector<std::string> GlobListProblems(std::string_view location, std::string_view name,
                                          const std::vector<std::string>& list, bool present);

// The refusal of a glob ("**" or a character class), or "" when accepted.
std::string GlobProblem(std::string_view glob);

// The literal text of a glob without unescaped "*" or "?", its escapes
// removed; nullopt when it holds a wildcard.
std::optional<std::string> GlobLiteral(std::string_view glob);

// A program pattern that names a file, not a path: not empty, "." or "..",
// no white space at either end, no "/" or "\" (other than a "\" escaping
// "*" or "?"), no control character.
bool IsProgramBasename(std::string_view pattern);

}  // namespace tovra::packwire
