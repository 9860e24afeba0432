// What the prompt reads off the shell analyser's command words, and the
// resolution of a variable program word to the one literal value an earlier
// bare assignment on the line gave it.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/promptsummary/split.h"
#include "internal/shellwords/parse.h"

namespace tovra::promptsummary {

struct WordsAnalysis {
  std::vector<std::string> opaque;
  int extra_commands = 0;  // commands beyond the top level
  bool nested = false;
  std::set<std::string> top;               // programs at top level or right of a pipe
  std::vector<std::string> dyn_arg_progs;  // programs taking a run-time argument, first seen first
};

WordsAnalysis AnalyseWords(const shellwords::Result& r);

// The analyser's marker of an argument built at run time.
inline constexpr std::string_view kDynArg{"\0dyn", 4};

// The shell analysis the prompt uses: case folding on, default deadline.
shellwords::Result AnalyseShell(std::string_view command);

// "$" or a backquote outside single quotes.
bool WordDynamic(std::string_view word);

// (name, value) when the program word only expands one variable whose one
// bare assignment earlier on the line gives a single literal value that the
// analyser saw run at top level.
std::optional<std::pair<std::string, std::string>> LiteralProgram(std::string_view command, std::string_view word,
                                                                  std::int64_t start, const std::set<std::string>& top,
                                                                  const std::vector<SimpleCmd>& cmds);

// A path shortened to max characters keeping its head and last parts.
std::string ShortProgram(std::string_view path, std::int64_t max);

// The lower-cased base name without ".exe", as the analyser folds programs.
std::string FoldBase(std::string_view value);

}  // namespace tovra::promptsummary
