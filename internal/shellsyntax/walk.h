// Depth-first walks over a syntax tree, in source order.
#pragma once

#include <functional>
#include <vector>

#include "internal/shellsyntax/syntax.h"

namespace tovra::shellsyntax {

// Appends the direct children of n to *out in source order (absent
// children are skipped). A here-document body follows its redirection.
void Children(const Node* n, std::vector<const Node*>* out);

// Calls visit for root and then for every node below it, depth first in
// source order. When visit returns false for a node, the nodes below that
// node are skipped (the walk goes on with its next sibling). The walk keeps
// its own stack, so the depth of the tree does not reach the call stack.
void Walk(const Node* root, const std::function<bool(const Node*)>& visit);

// Walk over every top-level statement of a program.
void Walk(const Program& prog, const std::function<bool(const Node*)>& visit);

}  // namespace tovra::shellsyntax
