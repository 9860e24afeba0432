// The command line of tovra-hook. Each flag takes one or two leading dashes
// and its value after "=" or as the next argument; a boolean flag is set by
// its name alone or takes true/false after "=". Parsing stops at the first
// argument that is not a flag.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tovra::hook {

struct Flags {
  std::string platform = "claude-code";
  std::string tool;
  std::string session_id;
  std::string project_dir;
  std::string decision = "allow";
  std::string block_reason;
  bool enforce = false;
  std::string socket;  // the hook pipe's name unless given
  bool cursor = false;
  bool claude = false;
  std::string pid_scope = "auto";
  std::int64_t hold_budget = 0;
  std::string shape;
  std::string on_unreachable = "allow";
  std::string deadline;
};

struct FlagParse {
  Flags flags;
  bool help = false;
  // The parser's message for an unknown flag or a value that does not parse.
  std::optional<std::string> error;
};

// Parses the arguments after the program name.
FlagParse ParseFlags(std::span<const std::string> args);
// "Usage of tovra-hook:" and every flag with its type, help and default.
std::string Usage();

}  // namespace tovra::hook
