// The words of a shell command that name the programs it starts, as typed,
// found by a light lexical reading (no shell parser): command substitutions
// are read too, shell keywords, builtins and names the command defines
// itself are skipped, wrappers are stripped, and only literal program names
// count. Each word carries what would make a search for it unreliable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovra::inferpaths {

struct ProgramWord {
  std::string text;            // as typed, quotes removed ("git", "./build.sh")
  bool path_assigned = false;  // this very command sets PATH (PATH=/x git, env PATH=/x git)
  bool after_cd = false;       // an earlier statement ran cd, pushd or popd
  bool after_path_change = false;  // an earlier statement changed PATH for what follows

  bool operator==(const ProgramWord&) const = default;
};

// The program words of a command: those of each substitution (in order,
// nested ones first) before those of the text around it. Each substitution
// body is read on its own, its flags starting cleared. Nesting depth costs
// heap, not call stack.
std::vector<ProgramWord> ProgramWords(std::string_view command);

// The parts of ProgramWords, for tests.
struct SplitText {
  std::string outer;  // each substitution replaced by "$SUBST"
  std::vector<std::string_view> bodies;  // views into the split text
};
// Backquotes, $( ), <( ) and >( ) become "$SUBST" in the outer text; their
// bodies are collected, except for an arithmetic $(( )). A missing closing
// quote, backquote or parenthesis ends the walk there.
SplitText SplitSubstitutions(std::string_view text);
// The position of the parenthesis closing the one at start (single quotes
// skipped), or -1.
std::ptrdiff_t MatchingParen(std::string_view text, std::size_t start);
// The program words of a text without substitutions.
std::vector<ProgramWord> ProgramWordsOf(std::string_view text);
// Functions ("name()", "function name"), aliases and hash -p names.
std::vector<std::string> DefinedNames(std::string_view text);
// Not empty, not an option or ~path, and free of "$`*?[]{}\=" and blanks.
bool LiteralProgram(std::string_view word);
// A NAME=value word assigning PATH.
bool AssignsPath(std::string_view word);

}  // namespace tovra::inferpaths
