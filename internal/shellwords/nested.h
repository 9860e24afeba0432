// Nested code and forwarders: code given to a shell with -c, the arguments
// of eval, here-documents fed to a shell, and the commands find, xargs,
// parallel, watch, flock, su, script and chronic run for the caller. Such
// code is parsed and walked one level deeper with its own origin, or a
// command's remaining words are recorded as a command of their own; where
// the code cannot be seen, the reason is recorded instead.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/shellwords/strip.h"
#include "internal/shellwords/walker.h"

namespace tovra::shellwords {

// Parses code and walks it at depth + 1 with origin. Code that is not
// eval'd gets its own scope and definitions; eval'd code shares them.
void Nested(Walker& w, std::string_view code, std::string_view origin, int depth);

void EvalArgs(Walker& w, TokSpan args, int depth);
void Shell(Walker& w, TokSpan args, Redirs own, const StmtContext& ctx);
void Interpreter(Walker& w, std::string_view prog, TokSpan args, Redirs own, const StmtContext& ctx);
// What a code-reading program takes from standard input: the statement's
// redirections, then the inherited ones, then a pipe.
void StdinCode(Walker& w, Redirs own, const StmtContext& ctx, bool as_shell);
// The forwarding programs; every other program goes on to the runners.
void Forwarder(Walker& w, std::string_view prog, TokSpan args, Redirs own, const StmtContext& ctx,
               const std::vector<std::string>& chain);

// Records tokens as a forwarded command one level deeper; placeholder (when
// not empty) is the text the forwarder fills in at run time.
void Forward(Walker& w, TokSpan toks, int depth, std::string_view placeholder = {});
// Walks the tokens' texts, joined by spaces, as forwarded code.
void ForwardString(Walker& w, TokSpan toks, int depth);
// The command string of a "-c" or "--command" option, forwarded; false
// when there is none.
bool DashCString(Walker& w, TokSpan args, int depth);

// /dev/stdin, or /dev/fd/N, /proc/self/fd/N, /proc/thread-self/fd/N.
bool IsStdinPath(std::string_view path);

}  // namespace tovra::shellwords
