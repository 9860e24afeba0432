// Aliases, shell functions and positional parameters: definitions are
// recorded as the walk meets them; at every simple command the head is an
// alias to expand, a function to inline (its body walked at the call with
// the call's arguments as positional parameters), or an ordinary command.
// What cannot be followed is reported as "alias_defined" and clears the
// variable table; a body never inlined is still walked once on its own.
#pragma once

#include <string>
#include <vector>

#include "internal/shellsyntax/syntax.h"
#include "internal/shellwords/scope.h"
#include "internal/shellwords/strip.h"
#include "internal/shellwords/walker.h"

namespace tovra::shellwords {

// Limits of inlining.
inline constexpr size_t kMaxOpenInlines = 6;
inline constexpr int kMaxInlines = 32;
inline constexpr size_t kMaxPositionalArgs = 64;
inline constexpr int kMaxAliasSteps = 3;

// A function declaration statement at depth.
void FuncDecl(Walker& w, const shellsyntax::FuncDecl* decl, int depth);
// Walks, in declaration order, every body never walked.
void FlushFuncs(Walker& w);

// The alias builtin's definitions (its operands), and the unset builtin's
// function side.
void AliasDefs(Walker& w, TokSpan operands);
void UnsetFuncs(Walker& w, TokSpan operands);
// Whether an alias command's operands are all literal and expandable.
bool AliasCallResolvable(TokSpan operands);

// One simple command with its readings: alias handling, then function
// inlining or the ordinary walk of the readings and their effects.
void RunReadings(Walker& w, const shellsyntax::CallExpr* call, const std::vector<Toks>& readings,
                 Redirs own, const StmtContext& ctx);

// Binds the positional parameters to a call's arguments (unknown when they
// are not literal); returns what they were bound to before.
std::vector<std::pair<std::string, BindingPtr>> PushPositionals(Walker& w, TokSpan args, bool literal);
void PopPositionals(Walker& w, std::vector<std::pair<std::string, BindingPtr>> saved);

// base less the entries overriding sets, then every entry of overriding.
std::vector<std::string> MergeEnv(const std::vector<std::string>& base,
                                  const std::vector<std::string>& overriding);

}  // namespace tovra::shellwords
