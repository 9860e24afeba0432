// One script file as it was read for analysis, with the file's identity at
// that moment. The daemon fills it, copies its facts into its records, and
// evaluates its command words against the policy packs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/hookwire/event.h"

namespace tovra::scriptread {

// The identity of a file when it was read.
struct Stat {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
  std::int64_t ctime_ns = 0;

  bool operator==(const Stat&) const = default;
};

struct Body {
  std::string rel_path;     // relative to the root it was read under
  std::string interpreter;  // as Classify reported it; empty for a direct execution
  std::string kind;         // kShellInterpreter or kDirectExec
  std::string text;
  std::vector<hookwire::CommandWord> words;  // the shell analyser's words of the text
  std::vector<std::string> opaque;           // its reasons for what it left unresolved
  std::string status;                        // its status word
  std::string sha256;
  Stat stat;
  std::string session_written;  // "true", "false" or "unknown"
  bool memo = false;            // served from the memo, not read afresh

  // Analysing the body left something unresolved.
  bool OpaqueProduced() const { return !opaque.empty(); }
};

}  // namespace tovra::scriptread
