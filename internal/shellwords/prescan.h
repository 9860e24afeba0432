// The scope prescan: one look at the whole tree before the walk, recording
// what can change variables behind the walker's back (arithmetic, loops,
// assigning expansions, every command operand that could name a variable,
// read-only declarations, positional changes) and the constructs after
// which nothing can be trusted (traps, unresolvable aliases, functions
// declared in odd places, namerefs, dynamic declarations).
#pragma once

#include <string_view>

#include "internal/shellsyntax/syntax.h"
#include "internal/shellwords/scope.h"

namespace tovra::shellwords {

// The scope a walk of prog (parsed from text) starts with; vars is empty.
ResolveScope Prescan(const shellsyntax::Program& prog, std::string_view text);

// The scope of eval'd code: the current table and top-level set of inner,
// with the taint, read-only and function-name sets of both and every switch
// that either has.
ResolveScope JoinScopes(ResolveScope current, const ResolveScope& inner);

// Whether a declaration clause is readonly (the readonly variant, or an
// option word holding "r").
bool DeclReadonly(const shellsyntax::DeclClause* clause);
// Some literal option word of the clause holds the letter.
bool DeclHasFlag(const shellsyntax::DeclClause* clause, char letter);

// A function name the shell calls by itself (precmd, TRAPINT ...).
bool IsShellHook(std::string_view name);

}  // namespace tovra::shellwords
