// Depth-first walks over a syntax tree, in source order.
#pragma once

#include <memory>
#include <type_traits>
#include <vector>

#include "internal/shellsyntax/syntax.h"

namespace tovra::shellsyntax {

// Appends the direct children of n to *out in source order (absent
// children are skipped). A here-document body follows its redirection.
void Children(const Node* n, std::vector<const Node*>* out);

namespace detail {
using VisitFn = bool (*)(void* ctx, const Node* n);
void WalkWith(const Node* root, VisitFn visit, void* ctx);
}  // namespace detail

// Calls visit (any callable taking a const Node* and answering bool) for
// root and then for every node below it, depth first in source order. When
// visit returns false for a node, the nodes below that node are skipped (the
// walk goes on with its next sibling). The walk keeps its own stack, so the
// depth of the tree does not reach the call stack; the visitor is called
// through a plain function pointer and the stack lives in a fixed buffer,
// so a walk of an ordinary command allocates nothing.
template <class F>
  requires std::is_invocable_r_v<bool, F&, const Node*>
void Walk(const Node* root, F&& visit) {
  using V = std::remove_reference_t<F>;
  detail::WalkWith(
      root, [](void* ctx, const Node* n) -> bool { return (*static_cast<V*>(ctx))(n); },
      const_cast<void*>(static_cast<const void*>(std::addressof(visit))));
}

// Walk over every top-level statement of a program.
template <class F>
  requires std::is_invocable_r_v<bool, F&, const Node*>
void Walk(const Program& prog, F&& visit) {
  for (const Stmt* s : prog.Stmts()) Walk(s, visit);
}

}  // namespace tovra::shellsyntax
