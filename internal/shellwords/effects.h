// What walked commands do to the variable table: the names a command's
// operands may assign are forgotten, commands that run arbitrary code in the
// current shell clear the table, unset marks names unset, declarations
// bind, localise or taint names; a loop's entry table is the fixpoint of the
// effects of every command in it.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shellsyntax/syntax.h"
#include "internal/shellwords/scope.h"
#include "internal/shellwords/strip.h"

namespace tovra::shellwords {

struct Walker;

// The command that decides a reading's effects, past the precommand
// modifiers (builtin, command, noglob, nocorrect) and their options.
struct EffectHead {
  std::string head;  // "/" and the base for a dynamic head with a literal base; empty: unknown
  TokSpan operands;
};
EffectHead GetEffectHead(TokSpan toks);

// The effects of a simple command's readings, after they were walked.
void CommandEffects(Walker& w, const std::vector<Toks>& readings);
// Forgets what the operands of head may assign.
void OperandEffects(Walker& w, std::string_view head, TokSpan operands);
// The variable side of the unset builtin.
void UnsetEffects(Walker& w, TokSpan operands);
// The effects of a declaration clause, after its substitutions were walked.
void DeclEffects(Walker& w, const shellsyntax::DeclClause* clause);

// Every name assigned anywhere in a loop that the table binds (the others
// have nothing to forget), and every simple command in it.
struct LoopAssigned {
  std::set<std::string, std::less<>> names;
  std::vector<const shellsyntax::CallExpr*> calls;
};
LoopAssigned AssignedNames(const shellsyntax::Node* loop, const Vars& bound);
// The table a loop starts each pass with: table less everything the loop's
// commands may change, to a fixpoint.
Vars LoopEntry(Walker& w, const std::vector<const shellsyntax::CallExpr*>& calls, const Vars& table);

// Whether a dynamic word could expand to a plain variable name.
bool CouldBeName(const shellsyntax::Word* word);

}  // namespace tovra::shellwords
