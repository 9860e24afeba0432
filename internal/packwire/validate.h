// The decode-time validation passes over the rule fields, run by DecodePack
// in this order after the schema check: rule origins, OS-action fields,
// tier 3 (with the tier-4 word checks), tier 5, tier 6. A pass never changes
// the pack; it lists every problem it finds, in rule order, each text naming
// the rule and the field.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/packwire/pack.h"

namespace tovra::packwire {

// The one error every origin problem wraps.
inline constexpr Sentinel kErrOriginModeTogether{"rule origin and mode must come together"};

// The first origin problem: an origin without a mode or the reverse, an
// origin that is not "partner:<slug>", a mode other than shadow or enforce,
// or a second partner or mode beside the first.
Status ValidateRuleOrigins(const Pack& pack);

// exec_argv_contains without exec_binaries, applies_to outside the agent
// tiers, grants_also naming a rule that is absent, not would_ask or itself
// granting, and identification exclusions without a reason.
std::vector<std::string> ValidateOSActionFields(const Pack& pack);

// command_words clauses and tool_types, then ValidateV4Fields.
std::vector<std::string> ValidateV3Fields(const Pack& pack);

// unreadable_args values, and "record" on a would_block rule.
std::vector<std::string> ValidateV5Fields(const Pack& pack);

// exec_identities and exec_argv_tokens.
std::vector<std::string> ValidateV6Fields(const Pack& pack);

// The tool-type checks of one rule: types outside the closed set, and
// command words or a pipeline beside types without "cli".
std::vector<std::string> ToolTypeProblems(std::string_view prefix, const std::vector<std::string>& types,
                                          bool has_words_or_pipeline);

// The closed value sets, in the order messages print them.
const std::vector<std::string>& AppliesToValues();       // hooked labelled unlabelled
const std::vector<std::string>& ToolTypes();             // cli file mcp web
const std::vector<std::string>& UnreadableArgsValues();  // ask record

// "[a b c]": a list as messages print it.
std::string BracketList(const std::vector<std::string>& items);

}  // namespace tovra::packwire
