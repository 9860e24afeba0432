// Shell code carried inside a command: here-document bodies, here-strings,
// code handed to another shell as an argument, and the readable statements
// in front of a syntax error, each as the text the shell would see (quotes
// removed, escapes resolved, expansions left as their source). Host finding
// reads each such text as a command of its own. Nothing here fails outward:
// oversized text, a syntax error without a readable prefix, or a printed
// text that would not read back as the same commands give no text.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shellsyntax/syntax.h"

namespace tovra::packwire {

// Texts longer than this are not parsed.
inline constexpr std::size_t kMaxScriptBytes = 65536;

struct ParsedScript {
  shellsyntax::Program file;  // the whole text, or the statements before the first error
  bool complete = false;
  bool ok = false;
};
ParsedScript ParseScript(std::string_view text);

// The statements kept in front of a syntax error, printed back to source;
// nullopt for a text that parses in full or has none.
std::optional<std::string> StatementsBeforeError(std::string_view text);

// The here-document bodies and here-strings of the text, and with nested
// set those of shell code in call arguments down to depth 7, in the order
// found.
std::vector<std::string> ScriptBodies(std::string_view text, bool nested, int depth);

std::optional<std::string> HeredocScript(const shellsyntax::Redirect& redirect);
bool HeredocQuoted(const shellsyntax::Word& delimiter);
std::string HeredocUnescape(std::string_view text);

// The text of word parts as the shell would pass it on.
std::optional<std::string> WordScriptText(std::span<shellsyntax::Node* const> parts, bool in_double_quotes);
std::string UnescapeLit(std::string_view text, bool in_double_quotes);
// WordScriptText of a word made only of literal parts; nullopt otherwise.
std::optional<std::string> LiteralWord(const shellsyntax::Word& word);

}  // namespace tovra::packwire
