// Judging the argument vector of a process that really ran against a pack:
// the exec confirmation of a finding whose arguments were unreadable when
// the tool call was judged. The vector becomes one command-word event; a
// shell given a command text or a known wrapper is reported back instead,
// rules that an argument vector cannot decide are skipped with a reason,
// and rules pinned to code-signing identities are held against the identity
// the caller supplies. Pure; never fails; the pack is not modified.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/packwire/eval.h"
#include "internal/packwire/pack.h"
#include "pkg/hookwire/event.h"

namespace tovra::packwire {

struct ArgvIdentity {
  std::string signing_id;
  std::string team_id;
  bool platform = false;
  std::string cdhash;

  bool Supplied() const { return !signing_id.empty() || !team_id.empty() || platform || !cdhash.empty(); }
  // False when a pin of valid shape needs a field this identity lacks.
  bool PinsReadable(const std::vector<ExecIdentity>& pins) const;
};

inline constexpr std::string_view kSkipNoIdentity =
    "exec_identities needs the exec's code-signing identity; none was supplied";

// JSON keys "rule_id", "reason".
struct ArgvSkipped {
  std::string rule_id;
  std::string reason;
  bool OnlyLacksIdentity() const { return reason == kSkipNoIdentity; }
  bool operator==(const ArgvSkipped&) const = default;
};

struct ArgvEvaluation {
  std::string status;   // "empty", "shell_text", "wrapped" or "evaluated"
  std::string program;  // shell_text and wrapped: the basename of the first argument
  hookwire::CommandWord word;  // evaluated: the word built from the vector
  std::vector<ArgvSkipped> skipped;  // by rule id
  std::vector<std::string> applicable;
  std::vector<std::string> identity_matched;
  std::vector<std::string> identity_mismatched;
};

struct ArgvResult {
  EvalResult result;
  ArgvEvaluation evaluation;
};

ArgvResult EvaluateArgvWithIdentity(const std::vector<std::string>& argv, std::string_view tool_name, Time now,
                                    const Pack& pack, const ArgvIdentity& identity);

// The skip reason of one rule, or "" when an argument vector can judge it.
std::string ArgvNotApplicable(const Match& match, std::string_view tool_name, bool identity_supplied);
// Whether the arguments after a shell's name ask it to run a command text.
bool ShellHasDashC(const std::vector<std::string>& args);

}  // namespace tovra::packwire
