// Whether a command's argument vector runs a script file whose path is
// written literally, and how, decided from the words alone (no file system).
// Only tokens that cannot change meaning under shell expansion count as
// literal.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::scriptread {

// How a literal script runs.
inline constexpr std::string_view kShellInterpreter = "shell_interpreter";  // sh script
inline constexpr std::string_view kDirectExec = "direct_exec";              // ./script

// Why a script was or was not read. Classify gives only the last two here;
// the others are outcomes of reading the file.
inline constexpr std::string_view kReasonInterpreterNotShell = "interpreter_not_shell";
inline constexpr std::string_view kReasonNotLiteral = "not_literal";
inline constexpr std::string_view kReasonUnsupportedOS = "unsupported_os";

struct Classification {
  std::string kind;         // kShellInterpreter, kDirectExec or empty
  std::string interpreter;  // lower-cased shell name, for kShellInterpreter
  std::string path;         // the script path as written, for either kind
  std::string reason;       // why a would-be script cannot be read; empty with a kind

  bool operator==(const Classification&) const = default;
};

// All empty: the command runs no script.
Classification Classify(std::span<const std::string> argv);

// sh, bash, zsh, dash or ksh, in any letter case.
bool IsShellFamily(std::string_view name);

// The sixteen reason words in their fixed reporting order.
std::span<const std::string_view> Reasons();

}  // namespace tovra::scriptread
