// Runner unwrapping: the command behind package runners (npx, uv run,
// poetry run ...), multiplexers (tmux, screen), schedulers (at, crontab),
// secret injectors with a command string, environment variables and git
// settings that hold a command line, and sed scripts that run commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shellsyntax/syntax.h"
#include "internal/shellwords/strip.h"
#include "internal/shellwords/walker.h"

namespace tovra::shellwords {

// The runner rules for a program no other rule claims; names they do not
// know are ignored.
void Runner(Walker& w, std::string_view prog, TokSpan args, Redirs own, const StmtContext& ctx);
// script without "-c": script [options] file command...
void BsdScript(Walker& w, TokSpan args, int depth);

// doppler run / infisical run --command 'cmd': the command string.
std::optional<Tok> InjectorCommand(std::string_view prog, TokSpan args);
// Walks an injector's command string with chain as the wrappers of the
// commands found in it.
void InjectorString(Walker& w, const std::vector<std::string>& chain, int depth, const Tok& value);

// env's own operands: assignments join the command's environment, -i, -u
// and --unset change it.
void EnvArgs(Walker& w, TokSpan args, int depth);
// An environment variable that holds a command line (GIT_SSH_COMMAND,
// PAGER ...) set to value: the command is walked as forwarded code.
void CmdEnv(Walker& w, std::string_view name, int depth, const Tok& value);
// The assignments of a declaration clause, through CmdEnv.
void DeclAssigns(Walker& w, const shellsyntax::DeclClause* clause, int depth);

// git's -c and --config-env options that set a command-holding key.
void GitConfigCommands(Walker& w, TokSpan args, int depth);
bool IsGitCmdKey(std::string_view key);

// A sed script that runs commands (the e command or the s///e flag).
void Sed(Walker& w, TokSpan args);
bool SedRunsCommand(std::string_view script);

}  // namespace tovra::shellwords
