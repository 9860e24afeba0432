// Whether a program is an AI agent and which one: the signature table on the
// program's name and path, then the script rules, within one deadline.
//
// Agents installed from a package registry run as an interpreter ("node",
// "bun", "deno", "python3") on a script, so the interpreter's own name says
// nothing: for those the names the signature table sees are the script's
// (the first argument that is not an option, and the package folder it lies
// in), then argv[0] (an agent may set its process title, as "claude" does).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/procscan/process_facts.h"
#include "internal/procscan/script_rules.h"
#include "internal/task/context.h"

namespace tovra::procscan {

// The deadline of one classification (signature table and script rules).
inline constexpr std::chrono::milliseconds kClassifyBudget{50};

// Whether base is an interpreter that agents run on.
bool IsInterpreterImage(std::string_view base);

// One (name, path) pair the signature table is asked about.
struct ProgramWord {
  std::string name;
  std::string path;
  bool operator==(const ProgramWord&) const = default;
};
// The words of a program in the order they are tried: for an interpreter
// the script's base name with its path, the package folder's name, then
// argv[0]'s base name; for any other program its executable's base name and
// path.
std::vector<ProgramWord> ProgramWords(std::string_view exe, const std::vector<std::string>& argv);

struct AgentClass {
  std::string platform;
  std::optional<ScriptMatch> script;  // set when a script rule named it
};
// The platform of the program, or none. The script rules run through
// matcher within ctx.
std::optional<AgentClass> ClassifyAgent(const task::Context& ctx, const ProcessCommand& cmd, ScriptMatcher& matcher);

}  // namespace tovra::procscan
