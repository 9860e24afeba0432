// Small builders of packs, rules and shell events for the tests of this
// package.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/json/writer.h"
#include "internal/packwire/eval.h"
#include "internal/shellwords/parse.h"

namespace tovra::packwire::testing {

using Strings = std::vector<std::string>;

inline const Time kTestNow = Time(std::chrono::sys_days(std::chrono::year{2026} / 12 / 1));

inline Rule TestRule(std::string id, Match m, std::string disposition = "would_block") {
  Rule r;
  r.id = std::move(id);
  r.title = r.id;
  r.disposition = std::move(disposition);
  r.match = std::move(m);
  return r;
}

inline Pack TestPack(std::vector<Rule> rules) {
  Pack p;
  p.schema = std::string(kSchema);
  p.serial = 7;
  p.mode = "enforce";
  p.rules = std::move(rules);
  return p;
}

inline WordPattern TestClause(Strings programs, Strings args_any = {}) {
  WordPattern c;
  c.programs = std::move(programs);
  c.args_any = std::move(args_any);
  c.args_any_present = !c.args_any.empty();
  return c;
}

// A shell tool call with the analyser's reading of the command.
inline Event ShellEvent(const std::string& command) {
  Event e;
  e.tool_name = "Bash";
  e.declared_command = command;
  std::string input = R"({"command":)";
  json::AppendString(&input, command, true);
  input += "}";
  e.tool_input = input;
  const shellwords::Result r = shellwords::Parse(command, {.on_calling_thread = true});
  e.command_words = r.words;
  e.shell_opaque = r.opaque;
  e.command_words_status = r.status;
  return e;
}

}  // namespace tovra::packwire::testing
