// Word tokens: one shell word as the analyser sees it, its literal value
// after quote removal or the dynamic marker, with flags that say how far
// that value can be trusted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/shellsyntax/syntax.h"

namespace tovra::shellwords {

// The text of every value known only at run time: a NUL byte and "dyn".
// No shell word can contain a NUL, so it never equals a literal.
inline constexpr std::string_view kDynMarker{"\0dyn", 4};

struct Tok {
  std::string s;         // value after quote removal; kDynMarker when dyn
  bool dyn = false;      // depends on run time (expansion, substitution, $'...')
  bool unsafe = false;   // literal, but the shell would still change it (glob, braces, ~, =)
  bool dialect = false;  // a zsh-only construct ("(e:", "(+", such extended globs)
  bool equals = false;   // begins with "=" and more text (zsh's equals expansion)
  bool procsub = false;  // holds a process substitution somewhere
  std::string base;      // a literal base name of a dynamic or unsafe word, or empty
  bool nameish = false;  // a dynamic word that could expand to a plain name

  bool operator==(const Tok&) const = default;
};

// The token of a word; base and nameish stay clear. A null word gives a
// token with empty text.
Tok WordTok(const shellsyntax::Word* word);

// A plain literal token (only s set).
Tok LiteralTok(std::string s);

// Whether the word is text only: literal, quoted or extended-glob parts
// with no expansion or substitution anywhere below them.
bool IsTextWord(const shellsyntax::Word* word);

// Whether a process substitution occurs anywhere below the word.
bool HasProcSubst(const shellsyntax::Node* word);

// Whether an unquoted literal would be globbed or brace-expanded.
bool HasGlobOrBrace(std::string_view text);

// Backslash removal in unquoted and in double-quoted literal text.
std::string UnescapeUnquoted(std::string_view text);
std::string UnescapeDouble(std::string_view text);

// The s of WordTok of each word of the command, program word first.
std::vector<std::string> LiteralArgs(const shellsyntax::CallExpr& call);

}  // namespace tovra::shellwords
