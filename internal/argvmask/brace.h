// Brace expansion as far as masking needs it: a shell expands {a,b} and
// {x..y} before a program sees its arguments, so a credential can be written
// in pieces that only the expansion shows. Expansion runs within a budget of
// results and fails closed when the budget runs out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/argvmask/tokenize.h"

namespace tovra::argvmask {

inline constexpr int kBraceBudget = 4096;
// A final result costs one more unit of the budget per this many bytes, so
// the budget bounds the bytes an expansion holds (about 1 MiB) as well as its
// count: a long field with a dozen groups would otherwise make 4096 copies of
// itself before it is judged.
inline constexpr std::size_t kBraceBytesPerUnit = 256;

struct BraceResult {
  std::vector<std::string> results;
  bool ok = true;
};

// Expands the active '{', ',' and '}' bytes of text (active[i] for text[i]);
// budget falls by one per final result and one per kBraceBytesPerUnit bytes
// of it.
BraceResult BraceExpand(std::string_view text, const std::vector<bool>& active, int& budget);

struct SeqResult {
  std::vector<std::string> results;
  bool accepted = false;
};
// The text between '{' and '}' read as a sequence a..b or a..b..step.
SeqResult BraceSeq(std::string_view inner);

struct BraceWordsResult {
  std::vector<std::string> results;
  bool expanded = false;
  bool ok = true;
};
// A word's bare, unescaped braces expanded; ${...} is a parameter.
BraceWordsResult BraceWords(const ShellWord& w, int& budget);

// True when expanding the line's braces would let the structural rules find
// more than they find in the line as written, or the expansion exceeds its
// budget.
bool BraceWidensLine(std::string_view line);

}  // namespace tovra::argvmask
