// The hook program's view of the shell command analysis and of the path and
// program facts built on it: the shell analysis is the shellwords package's,
// declared intent and path inference the inferpaths package's, program
// resolution the progres package's. Tests replace one answer by overriding
// it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/hookwire/event.h"

namespace tovra::hook {

// The result of analysing one shell command.
struct ShellAnalysis {
  std::vector<hookwire::CommandWord> words;
  std::vector<std::string> opaque;
  std::string status;  // "none", "ok", "no_program", "capped", "parse_failed"
  std::string sha256;  // lowercase hex of the command text
};

struct ResolvedPrograms {
  std::vector<hookwire::ResolvedProgram> programs;
  bool truncated = false;
};

struct DeclaredIntent {
  std::vector<std::string> paths;
  std::string command;
};

struct PathInferenceInput {
  std::string_view command;
  std::string_view tool_input;
  std::string_view cwd;
  std::string_view home;
  std::span<const std::string> canonical_paths;
  std::string_view user_profile;
};

class Analysis {
 public:
  virtual ~Analysis() = default;
  // The shell analysis of a command (shellwords::Parse with its default
  // deadline, run on the calling thread: the hook analyses one command per
  // process, where a worker's start would cost more than the analysis);
  // tests may answer nothing to leave the words off.
  virtual std::optional<ShellAnalysis> Parse(std::string_view command, bool fold_case) const;
  // The programs that the command words resolve to, by this process's PATH
  // (the agent's, whose child the hook is) and realpath, under the default
  // budget.
  virtual ResolvedPrograms Resolve(std::string_view command, std::span<const hookwire::CommandWord> words,
                                   std::string_view cwd, bool fold_exe) const;
  // The paths that the call would touch; nothing when canonical paths are given.
  virtual std::vector<std::string> InferPaths(const PathInferenceInput& in) const;
  // The paths and command that a tool call declares: "Bash" gives its trimmed
  // "command"; Edit, Read, Write and MultiEdit give "file_path" (when not
  // empty) and then the members of "file_paths"; any other tool is read by
  // the shape of its input. An input that does not decode gives nothing.
  virtual DeclaredIntent Declared(std::string_view tool_name, std::string_view tool_input) const;
};

// Exactly "Edit", "Read", "Write" and "MultiEdit".
bool DeclaresPathsByName(std::string_view tool_name);

// The analysis every run uses unless a test passes its own.
const Analysis& DefaultAnalysis();

}  // namespace tovra::hook
