// The daemon's own command words of a shell tool call: the declared command
// parsed again with the same analyser the hook program runs, so that the
// pack judge never judges on words the caller supplied. The hook's words are
// only compared with the daemon's; a disagreement is counted.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shellwords/parse.h"
#include "pkg/hookwire/event.h"

namespace tovra::hookverdict {

struct DaemonWords {
  std::vector<hookwire::CommandWord> words;
  std::vector<std::string> opaque;
  // The analyser's status, "absent" when the frame's hash does not match its
  // command, empty when the frame carries no words.
  std::string status;
  bool parsed = false;
  bool hook_mismatch = false;
  // Filled by AddResolvedSiblings: the typed name of each sibling word (empty
  // for parsed words), and the entries accepted and refused.
  std::vector<std::string> typed;
  std::int64_t accepted = 0;
  std::int64_t mismatched = 0;
  bool truncated = false;
};

// Never fails; parses on the calling thread under the analyser's default
// time-out.
DaemonWords DaemonWordsOf(const hookwire::Event& evt);
bool HookWordsDisagree(const hookwire::Event& evt, const shellwords::Result& r);

// The daemon's words plus a sibling word (the resolved program) for each
// resolved-program entry that lines up with its own parse.
DaemonWords DaemonWordsFor(const hookwire::Event& evt);
void AddResolvedSiblings(DaemonWords& w, const hookwire::Event& evt);
bool SaneBasename(std::string_view name);

// The "hook_resolved_programs" block.
class ResolvedProgramsTally {
 public:
  void Record(std::int64_t accepted, std::int64_t mismatched, bool truncated);
  // Always holds "accepted", "mismatched" and "truncated".
  std::map<std::string, std::uint64_t> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t> counts_;
};

// The first token as typed; the last "/" element lower-cased without ".exe".
std::string_view FirstRawToken(std::string_view command);
std::string FoldedBase(std::string_view token);
// The argument vector of a script invocation by the first word, or none.
std::optional<std::vector<std::string>> ScriptInvocationArgv(std::string_view command,
                                                             const std::vector<hookwire::CommandWord>& words);

// The label the pack evaluation counts: "none", "ok", "capped",
// "parse_failed", "no_program" or "absent".
std::string WordsLabel(const DaemonWords& w);

// Per-label, per-platform counts of the command-word labels.
class CommandWordsTally {
 public:
  static constexpr std::size_t kMaxPlatforms = 64;
  void Record(std::string_view platform, std::string_view label);
  std::map<std::string, std::map<std::string, std::uint64_t>> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, std::uint64_t>> counts_;
};

}  // namespace tovra::hookverdict
