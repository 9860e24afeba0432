// The hook commands the console user's agents declare, as the hook trust
// boundary recognises them: each command normalised against the home, the
// program each spawns directly, and a pattern for each command holding a "$"
// placeholder. A set never changes once built; a missing set (nullptr) is
// accepted by every reader and recognises nothing.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}  // namespace re2

namespace tovra::trust {

class CommandSet {
 public:
  // The number of distinct normalised commands.
  size_t Len() const { return exact_.size(); }
  // The line, normalised, is one of the commands or fills a placeholder pattern.
  bool Matches(std::string_view command_line) const;
  // A process launch is one of the commands: its executable is a directly
  // spawned program, or a shell runs one with "-c", or its arguments joined
  // with single blanks are one.
  bool IsHookLaunch(std::string_view exe, const std::vector<std::string>& argv) const;
  const std::set<std::string>& Binaries() const { return binaries_; }

 private:
  friend std::shared_ptr<const CommandSet> NewCommandSet(const std::vector<std::string>& commands,
                                                         std::string_view home);
  std::string home_;
  std::set<std::string> exact_;
  std::set<std::string> binaries_;
  std::vector<std::shared_ptr<const re2::RE2>> patterns_;
};

// Never fails; empty texts are skipped. No commands and an empty home give an
// empty set.
std::shared_ptr<const CommandSet> NewCommandSet(const std::vector<std::string>& commands, std::string_view home);
size_t Len(const CommandSet* set);
// Of a set that may be missing (nullptr): a missing set recognises nothing.
bool Matches(const CommandSet* set, std::string_view command_line);
bool IsHookLaunch(const CommandSet* set, std::string_view exe, const std::vector<std::string>& argv);

// Quotes removed, words split at white space, "~" and "~/..." expanded to
// the home (when it is not empty), joined with single spaces.
std::string NormalizeCommand(std::string_view command, std::string_view home);
// The first word, or empty when it holds a shell metacharacter.
std::string LeadingBinary(std::string_view command);
// The absolute program the command runs itself (an interpreter's one
// script, else the leading program), or empty.
std::string DirectSpawnPath(std::string_view normalized);
// "\A...\z" with each variable reference replaced by the expansion class.
std::string PlaceholderPattern(std::string_view normalized);

}  // namespace tovra::trust
