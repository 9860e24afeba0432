// A compact one-line rendering of a syntax tree, for tests and debugging.
#pragma once

#include <string>

#include "internal/shellsyntax/syntax.h"

namespace tovra::shellsyntax {

// Each node prints as Kind[attributes](children...); a word holding one
// literal prints as its quoted value. With positions, every node also shows
// @pos-end.
//   echo "$x" >o  ->  Stmt(Call("echo" Word(Dbl(Param[x]))) Redir[>]("o"))
std::string Dump(const Node* node, bool positions = false);

// The program's statements, separated by "; ".
std::string Dump(const Program& prog, bool positions = false);

}  // namespace tovra::shellsyntax
