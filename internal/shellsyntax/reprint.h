// Printing for callers that read the printed text again as shell source:
// the text is given only when it parses back to the same tree, so a tree the
// printer cannot render faithfully is never passed on as if it were.
#pragma once

#include <optional>
#include <string>

#include "internal/shellsyntax/syntax.h"

namespace tovra::shellsyntax {

// Print of the program, when it parses back to an equal tree.
std::optional<std::string> PrintReadingBack(const Program& prog);

// Where a word part stood, which decides how its printed text reads.
enum class PartPlace { kWord, kDoubleQuoted, kHeredoc };

// PrintNode of one word part, when the printed text, put back in the same
// place, reads as an equal part.
std::optional<std::string> PrintPartReadingBack(const Node* part, PartPlace place);

}  // namespace tovra::shellsyntax
