// Masking of one shell command line or script: the line is read with the
// masking tokenizer, the structural rules find secrets among the decoded
// words of each command, and only the words that hold one are rewritten
// (inside their own quotes where that is safe). Every doubt ends in the
// redaction marker: unterminated words, constructs left open in a command
// line, braces that would reveal a credential or exceed their budget,
// nesting deeper than six levels, a masked word that still shows the secret,
// and a field separator that would reassemble one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/argvmask/tokenize.h"

namespace tovra::argvmask {

inline constexpr int kMaxShellDepth = 6;

struct ShellMasked {
  std::string line;
  bool changed = false;
};

ShellMasked MaskShellLine(std::string_view line, int depth);
ShellMasked MaskShellLineOnce(std::string_view line, int depth);

// The text to use for a word whose candidate was built from nested, so that
// it hides at least what raw_masking hid in raw; or the redaction marker.
std::string CoverRaw(std::string_view raw, std::string_view nested, std::string_view raw_masking,
                     std::string_view candidate);
std::vector<Range> MaskedSpans(std::string_view raw, std::string_view masked);
std::string StripToks(std::string_view s);
bool IsPieceBreak(char32_t c);
std::string RenderWord(std::string_view line, const ShellWord& w, std::string_view masked);
bool ReadsBackAs(std::string_view src, std::string_view value);
bool SafeIn(std::uint8_t ctx, std::string_view s);
bool BareSafe(std::string_view s);
std::string ShellQuote(std::string_view s);

}  // namespace tovra::argvmask
