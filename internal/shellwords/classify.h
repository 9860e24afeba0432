// Command words: one reading of a simple command becomes the command word
// of the program that finally runs, past its wrappers; then the program is
// classified: builtins that change what later commands mean (alias,
// unalias, unset, hash), code-running builtins and tools (eval, source,
// make, git, sed, awk), shells and interpreters, forwarders and runners.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/shellwords/strip.h"
#include "internal/shellwords/walker.h"

namespace tovra::shellwords {

// Records the command words of one reading and classifies the program.
// own are the statement's redirections, chain the wrapper chain so far.
void Argv(Walker& w, TokSpan reading, Redirs own, const StmtContext& ctx,
          std::vector<std::string> chain);

// The program name as compared and recorded: the part after the last "/" or
// "\" (unless that is the last byte); with fold_case lower-cased and a
// trailing ".exe" dropped from names of at least 4 bytes.
std::string ProgName(std::string_view text, bool fold_case);

// The dispatch on the program name.
void Classify(Walker& w, std::string_view prog, TokSpan args, Redirs own, const StmtContext& ctx,
              const std::vector<std::string>& chain);

// A git -c value that defines a shell alias (alias.x=!cmd).
bool IsShellAlias(std::string_view text);

}  // namespace tovra::shellwords
