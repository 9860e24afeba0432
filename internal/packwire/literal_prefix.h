// A copy of a command in which words that the analyser can only mark as
// dynamic are cut down to their readable literal start (the host before
// ":$PORT", the program name after "$TOOLS/"), and shell code handed to
// another shell as an argument is rewritten the same way and quoted again.
// Host finding analyses that copy beside the command itself.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shellsyntax/syntax.h"

namespace tovra::packwire {

// Nested shell code is rewritten while depth + 1 stays at most this.
inline constexpr int kMaxRewriteDepth = 8;

// The rewritten command; nullopt when there is nothing to rewrite in a
// command that parses in full, or the command or its printed copy does not
// read.
std::optional<std::string> RewriteLiteralPrefixes(std::string_view text, bool nested, int depth);

// The replacement parts of one word (new nodes of prog); nullopt when the
// word stays.
std::optional<std::vector<shellsyntax::Node*>> RewriteWord(shellsyntax::Program& prog, const shellsyntax::Word& word,
                                                           bool first, bool nested, int depth);

struct LiteralPrefix {
  std::vector<shellsyntax::Node*> parts;
  bool dynamic = false;  // the walk ended before the last part
};
// The word's leading literal parts; a double-quoted part that turns
// dynamic part-way gives a new part of prog holding its literal start.
LiteralPrefix LiteralPrefixParts(shellsyntax::Program& prog, const shellsyntax::Word& word);
// Whether the word has a part that is not literal text.
bool LiteralPrefixDynamic(const shellsyntax::Word& word);

std::string LiteralFinalSegment(const shellsyntax::Word& word);
bool PrefixHasDot(std::span<shellsyntax::Node* const> parts);
bool AuthorityComplete(std::span<shellsyntax::Node* const> parts);

std::optional<std::string> NestedBody(std::string_view text, int depth);
bool BodyReadable(std::string_view text, int depth);
std::optional<std::vector<shellsyntax::Node*>> ScriptWordParts(shellsyntax::Program& prog, std::string_view text,
                                                               int depth);
// One single-quoted part, or for a text holding "'" one double-quoted
// literal with '"', '$', '\' and '`' escaped.
std::vector<shellsyntax::Node*> QuotedWordParts(shellsyntax::Program& prog, std::string_view text);

}  // namespace tovra::packwire
