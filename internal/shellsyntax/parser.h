// The Bash parser. Strict: the first syntax error ends the parse, there is no
// recovery and no partial tree. Nothing here throws to the caller.
//
// This header depends on the standard library only, so that the fuzz target
// can be built by a compiler without the rest of the tree's requirements;
// most callers want Parse in parse.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/shellsyntax/syntax.h"

namespace tovra::shellsyntax {

// Bounds that keep a hostile text from exhausting the stack or the clock.
struct Limits {
  // Longer texts are refused before anything is read.
  size_t max_bytes = 65536;
  // Deepest nesting of commands, substitutions, expansions and expression
  // parentheses the parser follows; checked before it descends.
  int max_depth = 256;
};

enum class SyntaxErrorKind : uint8_t { kSyntax, kTooLong, kTooDeep };

struct SyntaxError {
  SyntaxErrorKind kind = SyntaxErrorKind::kSyntax;
  uint32_t offset = 0;  // byte offset of the fault in the text
  uint32_t line = 1;    // 1-based
  uint32_t column = 1;  // 1-based, in bytes
  std::string message;  // "unexpected \"fi\"" ...
  // "line 1, column 12: unexpected \"fi\"".
  std::string Text() const;
};

// Parses the whole text as one Bash program (extended globs on, comments
// dropped). On success fills *out and returns true; otherwise fills *err,
// leaves *out empty and returns false.
bool ParseInto(std::string_view text, const Limits& limits, Program* out, SyntaxError* err);

// Parses like ParseInto, but on an error keeps in *out the top-level
// statements read in full before it (terminated, with their here-document
// bodies), in order; none when the error is in the first one or the text is
// refused for its length. Returns true when the whole text parsed.
bool ParseUpToError(std::string_view text, const Limits& limits, Program* out, SyntaxError* err);

}  // namespace tovra::shellsyntax
