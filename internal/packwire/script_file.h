// Judging the commands inside a script file that an agent runs: the words
// of the file's content (as the shell analyser gives them) are evaluated
// against the pack in the frame of the hook's own event. Only rules that a
// script body can decide are judged; a finding is reported only when it
// rests on literal words, with the matched command, its line and an origin
// "path:line"; findings that rest on dynamic arguments or on the analyser's
// escalations are counted by class instead. Pure; never fails.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/packwire/eval.h"
#include "pkg/hookwire/event.h"

namespace tovra::packwire {

struct ScriptFile {
  std::string rel_path;  // may be empty
  std::string text;
  std::vector<hookwire::CommandWord> words;
  std::vector<std::string> opaque;
  std::string status;  // the analyser's
};

// In this order.
inline constexpr std::string_view kScriptBodyDropClasses[] = {"parse_capped", "parse_failed", "parse_opaque",
                                                              "body_dyn"};

struct ScriptFileFinding {
  Finding finding;  // tags rewritten, reason empty
  int line = 0;     // 1-based; 0 when not found
  std::vector<std::string> command;
  std::string origin;  // rel_path ":" line, or rel_path ":?"
  bool operator==(const ScriptFileFinding&) const = default;
};

struct ScriptFileResult {
  bool evaluated = false;
  std::vector<ScriptFileFinding> findings;  // by rule id, then line
  std::map<std::string, int> dropped;       // always the four classes
  std::vector<std::string> not_applicable;  // sorted
};

ScriptFileResult EvaluateScriptFile(Time now, const Pack& pack, const Event& hook_event, const ScriptFile& body);

// "script_file:command_words" or "script_file:pipeline".
bool IsScriptFileMatch(std::string_view tag);

// The rewritten tags of a finding that rests on literal words, else the
// drop class it is counted under.
struct ScriptLiteral {
  std::vector<std::string> tags;
  std::string drop_class;  // empty when literal
};
ScriptLiteral ScriptFileLiteral(const std::vector<std::string>& tags);

// The 1-based line of the script whose lower case holds every token of the
// command (comment lines skipped); 0 when none does.
int ScriptFileLine(std::string_view text, const std::vector<std::string>& command);

}  // namespace tovra::packwire
