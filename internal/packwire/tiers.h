// Which feature groups of the pack format a pack uses, and whether a body
// is one that a reader of wire tier 1 (base matchers and rule fields only)
// understands in full. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/packwire/pack.h"

namespace tovra::packwire {

// Tier 3: command_words or tool_types in some rule.
bool HasV3Fields(const Pack& pack);
// Tier 4: a pipeline, the tool type "unclassified", or a command-word clause
// with args_all, args_none, args_seq, arg_binds or env_binds.
bool HasV4Fields(const Pack& pack);
// Tier 5: unreadable_args in some rule.
bool HasV5Fields(const Pack& pack);
// Tier 6: exec_identities or exec_argv_tokens in some rule.
bool HasV6Fields(const Pack& pack);
// An identification section, or an OS-action matcher, applies_to or
// grants_also in some rule.
bool HasOSActionFields(const Pack& pack);
// An origin or a rule-level mode in some rule.
bool HasInheritedRuleFields(const Pack& pack);

// Ids of the rules whose match mixes hook-only kinds (tools,
// command_contains) with OS-action kinds, which never meet in one event;
// sorted by bytes.
std::vector<std::string> MixedKindRules(const Pack& pack);

// True when the body is tier 1: no feature group of the decoded pack and no
// key of one in the body's bytes (an explicitly empty list decodes to nothing
// yet an older reader meets it). `pack` is DecodePack of `body`.
bool IsTier1Body(std::string_view body, const Pack& pack);

}  // namespace tovra::packwire
