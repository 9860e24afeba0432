// The hook program's view of the shell command analysis and of the path and
// program facts built on it. The shell analysis is the shellwords package's;
// program resolution and path inference are their own packages, and until
// they are linked in their defaults below answer nothing (no resolved
// programs, no inferred paths), and the frame travels without them. Declared intent is read here for the tools
// whose inputs name their command or paths by fixed keys.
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
  // The programs that the command words resolve to.
  virtual ResolvedPrograms Resolve(std::string_view command, std::span<const hookwire::CommandWord> words,
                                   std::string_view cwd, bool fold_exe) const;
  // The paths that the call would touch; nothing when canonical paths are given.
  virtual std::vector<std::string> InferPaths(const PathInferenceInput& in) const;
  // The paths and command that a tool call declares: "Bash" gives its trimmed
  // "command"; Edit, Read, Write and MultiEdit give "file_path" (when not
  // empty) and then the members of "file_paths". Other tools declare nothing
  // here. An input that does not decode gives nothing.
  virtual DeclaredIntent Declared(std::string_view tool_name, std::string_view tool_input) const;
};

// Exactly "Edit", "Read", "Write" and "MultiEdit".
bool DeclaresPathsByName(std::string_view tool_name);

// The analysis every run uses unless a test passes its own.
const Analysis& DefaultAnalysis();

}  // namespace tovra::hook
