// The command record: a structure-only description of a shell command line
// that may leave the host. It names the programs a line runs, how its
// statements chain and pipe, the wrappers in front of each program and the
// option names given; every other argument is only a role and a length
// class, never its text. Encoded as compact JSON of at most kMaxRecordBytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovra::shellwords {

inline constexpr std::string_view kRecordParser = "sw1-sh3.14.1";
inline constexpr size_t kMaxRecordBytes = 8192;
inline constexpr size_t kMaxSegments = 512;

struct RecordOptions {
  // The caller's per-word content masker (may be empty). A word it changes
  // is never written as text; a masking marker in its output makes the word
  // a secret. It is copied and called on the record's worker thread, which
  // may still run after Record returned on its deadline: it must not refer
  // to anything that can end before the process does.
  std::function<std::string(std::string_view)> mask;
  // Deadline of the walk and of the analysis it starts; zero or negative: 50 ms.
  std::chrono::nanoseconds timeout{0};
};

struct Arg {
  std::string role;  // "secret", "url", "glob", "host", "path", "number", "literal"
  std::string mask;  // "none", or a secret's rule identifier
  std::string len;   // "s", "m", "l"
  bool operator==(const Arg&) const = default;
};

struct Redir {
  std::string op;    // ">", "2>&", "{fd}>" ...
  std::string role;  // "fd", "literal", "devnull", "path"
  bool operator==(const Redir&) const = default;
};

struct Segment {
  int depth = 0;
  std::string chain = "none";  // "none", ";", "&&", "||", "|"
  int pipe = 0;
  std::vector<std::string> wrap;
  std::string prog;
  std::vector<std::string> pos;
  std::vector<std::string> flags;
  std::vector<Arg> args;
  std::vector<Redir> redir;
  bool operator==(const Segment&) const = default;
};

struct CommandRecord {
  int v = 1;
  std::string parser{kRecordParser};
  std::string status;  // "absent", "unparsable", "opaque_interpreter", "partial", "ok"
  std::vector<Segment> segs;
  std::vector<std::string> eff;  // filled by the capturing caller
  int opaque = 0;
  bool trunc = false;
  bool operator==(const CommandRecord&) const = default;
};

// The record status and the number of opaque reasons of a command text.
std::pair<std::string, int> RecordStatus(std::string_view text);

// The record of a command text.
CommandRecord Record(std::string_view text, const RecordOptions& options = {});

// The record of a masked command line, in which each secret stands as
// "<tovra:masked:RULE>": each marker becomes the word TPH_RULE (upper case,
// "-" and ":" as "_") before the line is recorded.
CommandRecord RecordMasked(std::string_view masked, const RecordOptions& options = {});

// The compact JSON of the record; trailing segments are dropped (and trunc
// set) until it fits kMaxRecordBytes. Empty when no form fits.
std::string Encode(CommandRecord record);

}  // namespace tovra::shellwords
