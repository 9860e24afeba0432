#include "internal/shellsyntax/walk.h"

#include <algorithm>
#include <memory>

namespace tovra::shellsyntax {
namespace {

template <class T, class Out>
void AddAll(const std::vector<T*>& v, Out* out) {
  for (const T* n : v) {
    if (n != nullptr) out->push_back(n);
  }
}

template <class Out>
void Add(const Node* n, Out* out) {
  if (n != nullptr) out->push_back(n);
}

// Stable insertion sort by position: a statement has its command and a few
// redirections, and std::stable_sort would take a heap buffer for them.
void SortByPos(const Node** first, const Node** last) {
  for (const Node** i = first + (first != last ? 1 : 0); i < last; ++i) {
    const Node* v = *i;
    const Node** j = i;
    while (j > first && v->pos < (*(j - 1))->pos) {
      *j = *(j - 1);
      --j;
    }
    *j = v;
  }
}

// The walk's pending nodes: a fixed buffer on the call stack that moves to
// the heap only for trees wider or deeper than it.
class NodeStack {
 public:
  NodeStack() = default;
  NodeStack(const NodeStack&) = delete;
  NodeStack& operator=(const NodeStack&) = delete;

  void push_back(const Node* n) {
    if (size_ == cap_) Grow();
    data_[size_++] = n;
  }
  const Node* Pop() { return data_[--size_]; }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  const Node** At(size_t i) { return data_ + i; }

 private:
  void Grow() {
    const size_t cap = cap_ * 2;
    auto heap = std::make_unique<const Node*[]>(cap);
    std::copy(data_, data_ + size_, heap.get());
    heap_ = std::move(heap);
    data_ = heap_.get();
    cap_ = cap;
  }

  static constexpr size_t kInline = 64;
  const Node* inline_[kInline];
  const Node** data_ = inline_;
  size_t size_ = 0;
  size_t cap_ = kInline;
  std::unique_ptr<const Node*[]> heap_;
};

void SortTail(std::vector<const Node*>* out, size_t first) {
  SortByPos(out->data() + first, out->data() + out->size());
}
void SortTail(NodeStack* out, size_t first) { SortByPos(out->At(first), out->At(out->size())); }

template <class Out>
void AppendChildren(const Node* n, Out* out) {
  if (n == nullptr) return;
  switch (n->kind) {
    case Kind::kWord: AddAll(static_cast<const Word*>(n)->parts, out); break;
    case Kind::kLit:
    case Kind::kSglQuoted:
    case Kind::kExtGlob: break;
    case Kind::kDblQuoted: AddAll(static_cast<const DblQuoted*>(n)->parts, out); break;
    case Kind::kParamExp: {
      const auto* p = static_cast<const ParamExp*>(n);
      Add(p->param, out);
      Add(p->index, out);
      Add(p->arg, out);
      Add(p->arg2, out);
      break;
    }
    case Kind::kCmdSubst: AddAll(static_cast<const CmdSubst*>(n)->stmts, out); break;
    case Kind::kArithmExp: Add(static_cast<const ArithmExp*>(n)->x, out); break;
    case Kind::kProcSubst: AddAll(static_cast<const ProcSubst*>(n)->stmts, out); break;
    case Kind::kStmt: {
      const auto* s = static_cast<const Stmt*>(n);
      size_t first = out->size();
      Add(s->cmd, out);
      AddAll(s->redirs, out);
      SortTail(out, first);
      break;
    }
    case Kind::kRedirect: {
      const auto* r = static_cast<const Redirect*>(n);
      Add(r->fd, out);
      Add(r->word, out);
      Add(r->hdoc, out);
      break;
    }
    case Kind::kAssign: {
      const auto* a = static_cast<const Assign*>(n);
      Add(a->name, out);
      Add(a->index, out);
      Add(a->value, out);
      Add(a->array, out);
      break;
    }
    case Kind::kArrayExpr: AddAll(static_cast<const ArrayExpr*>(n)->elems, out); break;
    case Kind::kArrayElem: {
      const auto* e = static_cast<const ArrayElem*>(n);
      Add(e->index, out);
      Add(e->value, out);
      break;
    }
    case Kind::kCallExpr: {
      const auto* c = static_cast<const CallExpr*>(n);
      AddAll(c->assigns, out);
      AddAll(c->args, out);
      break;
    }
    case Kind::kBinaryCmd: {
      const auto* b = static_cast<const BinaryCmd*>(n);
      Add(b->x, out);
      Add(b->y, out);
      break;
    }
    case Kind::kBlock: AddAll(static_cast<const Block*>(n)->stmts, out); break;
    case Kind::kSubshell: AddAll(static_cast<const Subshell*>(n)->stmts, out); break;
    case Kind::kIfClause: {
      const auto* i = static_cast<const IfClause*>(n);
      AddAll(i->cond, out);
      AddAll(i->then, out);
      Add(i->else_, out);
      break;
    }
    case Kind::kWhileClause: {
      const auto* w = static_cast<const WhileClause*>(n);
      AddAll(w->cond, out);
      AddAll(w->body, out);
      break;
    }
    case Kind::kForClause: {
      const auto* f = static_cast<const ForClause*>(n);
      Add(f->loop, out);
      AddAll(f->body, out);
      break;
    }
    case Kind::kWordIter: {
      const auto* w = static_cast<const WordIter*>(n);
      Add(w->name, out);
      AddAll(w->items, out);
      break;
    }
    case Kind::kCStyleLoop: {
      const auto* c = static_cast<const CStyleLoop*>(n);
      Add(c->init, out);
      Add(c->cond, out);
      Add(c->post, out);
      break;
    }
    case Kind::kCaseClause: {
      const auto* c = static_cast<const CaseClause*>(n);
      Add(c->word, out);
      AddAll(c->items, out);
      break;
    }
    case Kind::kCaseItem: {
      const auto* c = static_cast<const CaseItem*>(n);
      AddAll(c->patterns, out);
      AddAll(c->stmts, out);
      break;
    }
    case Kind::kFuncDecl: {
      const auto* f = static_cast<const FuncDecl*>(n);
      Add(f->name, out);
      Add(f->body, out);
      break;
    }
    case Kind::kDeclClause: {
      const auto* d = static_cast<const DeclClause*>(n);
      AddAll(d->assigns, out);
      Add(d->variant, out);
      AddAll(d->args, out);
      break;
    }
    case Kind::kTimeClause: Add(static_cast<const TimeClause*>(n)->stmt, out); break;
    case Kind::kCoprocClause: {
      const auto* c = static_cast<const CoprocClause*>(n);
      Add(c->name, out);
      Add(c->stmt, out);
      break;
    }
    case Kind::kArithmCmd: Add(static_cast<const ArithmCmd*>(n)->x, out); break;
    case Kind::kTestClause: Add(static_cast<const TestClause*>(n)->x, out); break;
    case Kind::kLetClause: {
      // The trees of the arguments stand for them; an argument without one
      // is visited as a word.
      const auto* l = static_cast<const LetClause*>(n);
      for (size_t i = 0; i < l->args.size(); ++i) {
        Add(i < l->exprs.size() && l->exprs[i] != nullptr ? l->exprs[i] : l->args[i], out);
      }
      break;
    }
    case Kind::kArithBinary: {
      const auto* b = static_cast<const ArithBinary*>(n);
      Add(b->x, out);
      Add(b->y, out);
      break;
    }
    case Kind::kArithUnary: Add(static_cast<const ArithUnary*>(n)->x, out); break;
    case Kind::kArithTernary: {
      const auto* t = static_cast<const ArithTernary*>(n);
      Add(t->cond, out);
      Add(t->x, out);
      Add(t->y, out);
      break;
    }
    case Kind::kArithParen: Add(static_cast<const ArithParen*>(n)->x, out); break;
    case Kind::kTestBinary: {
      const auto* b = static_cast<const TestBinary*>(n);
      Add(b->x, out);
      Add(b->y, out);
      break;
    }
    case Kind::kTestUnary: Add(static_cast<const TestUnary*>(n)->x, out); break;
    case Kind::kTestParen: Add(static_cast<const TestParen*>(n)->x, out); break;
  }
}

}  // namespace

void Children(const Node* n, std::vector<const Node*>* out) { AppendChildren(n, out); }

namespace detail {

void WalkWith(const Node* root, VisitFn visit, void* ctx) {
  if (root == nullptr) return;
  NodeStack stack;
  stack.push_back(root);
  while (!stack.empty()) {
    const Node* n = stack.Pop();
    if (!visit(ctx, n)) continue;
    const size_t first = stack.size();
    AppendChildren(n, &stack);
    std::reverse(stack.At(first), stack.At(stack.size()));
  }
}

}  // namespace detail

}  // namespace tovra::shellsyntax
