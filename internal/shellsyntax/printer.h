// Shell text from a syntax tree.
#pragma once

#include <string>

#include "internal/shellsyntax/syntax.h"

namespace tovra::shellsyntax {

// Prints the program as shell text that parses back to the same tree (the
// same nodes and values; byte positions differ). Layout is normalised:
// single spaces, "; " between statements, here-document bodies after the
// line that opens them; comments are gone already.
std::string Print(const Program& prog);

// Prints one node (a statement, a command, a word or a word part). Pending
// here-document bodies are appended after a newline at the end.
std::string PrintNode(const Node* node);

}  // namespace tovra::shellsyntax
