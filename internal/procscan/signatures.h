// The agent signature table: which AI agent a process is, told from its
// code-signing identity when the caller has one, else from its executable's
// base name and path. The platform keys answered ("claude-code", "cursor",
// ...) are the keys of sessions, hook frames and cloud events.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::procscan {

// An interpreter process recognised by the script it runs (script_rules.h).
struct ScriptRule {
  std::string_view runtime;               // key of the runtime table ("node")
  std::string_view package;               // as written under node_modules
  std::vector<std::string_view> scripts;  // launcher base names outside the package
};

struct AgentSignature {
  std::string_view platform;
  std::string_view team_id;                   // empty when none
  std::vector<std::string_view> signing_ids;  // the first is canonical
  // A team id alone names this row (false where one team signs many products).
  bool team_id_sufficient = false;
  std::vector<std::string_view> process_names;  // matched without regard to case
  std::vector<std::string_view> path_patterns;  // see PathPatternMatches
  std::optional<ScriptRule> script;
};

// The 33 rows in their fixed order (order decides ties). Built on first use.
std::span<const AgentSignature> AgentSignatures();

// The platform of a process: by signing id (rows with a team id only), then
// by a sufficient team id, then by path pattern (any row) before base name:
// the earliest row naming it exactly, else the earliest naming it in any
// case. name is the executable's base name, path its full path.
std::optional<std::string> MatchProcessFull(std::string_view name, std::string_view path, std::string_view signing_id,
                                            std::string_view team_id);
// MatchProcessFull without a code identity: the name and path decide.
std::optional<std::string> MatchProcess(std::string_view name, std::string_view path);

struct SigningIdentity {
  std::string team_id;
  std::string signing_id;
};
// The team id and first signing id of the first row of platform; empty
// strings when the row has none or no row matches.
SigningIdentity SigningIdentityFor(std::string_view platform);

// True when name is exactly an interpreter executable of some row's script
// rule ("node").
bool IsScriptInterpreter(std::string_view name);

// Case-sensitive: a pattern ending in a word byte (ASCII letter, digit, '_')
// counts only where the path ends or a non-word byte follows it; any other
// pattern counts anywhere. The start of an occurrence is not checked.
bool PathPatternMatches(std::string_view path, std::string_view pattern);

}  // namespace tovra::procscan
