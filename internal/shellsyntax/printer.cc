#include "internal/shellsyntax/printer.h"

#include <algorithm>
#include <vector>

namespace tovra::shellsyntax {
namespace {

class Printer {
 public:
  std::string Finish() {
    if (NeedFlush()) {
      out_ += '\n';
      FlushBodies();
    }
    bool tail_text = false;
    for (const Redirect* r : tail_) {
      tail_text = tail_text || (r->hdoc != nullptr && !r->hdoc->parts.empty()) || !EndsAtEnd(r);
    }
    if (tail_text && !tail_silent_) {
      if (!out_.empty() && out_.back() != '\n') out_ += '\n';
      bool ended = false;
      // A substitution inside a body printed here has bodies of its own,
      // which it must print before its closing parenthesis: it must not
      // find these still waiting (nor add to them while they are read).
      std::vector<const Redirect*> tail;
      tail.swap(tail_);
      tail_silent_ = false;
      for (const Redirect* r : tail) {
        if (ended) break;
        HeredocBody(r);
        if (EndsAtEnd(r)) {
          ended = true;
        } else {
          if (r->op == RedirOp::kDashHeredoc) out_ += '\t';
          out_ += r->delim;
          out_ += '\n';
        }
      }
    }
    return std::move(out_);
  }

  // The text ends where this printer's output does (the inside of
  // backquotes, which is read as a program of its own): the last body of
  // its last statement runs into the end without its delimiter line, as it
  // may have been written, for a delimiter line inside backquotes could
  // end a here-document around them.
  void SetAtTextEnd() { at_text_end_ = true; }

  void List(const std::vector<Stmt*>& stmts, bool trailing) {
    ++list_depth_;
    for (size_t i = 0; i < stmts.size(); ++i) {
      Statement(stmts[i]);
      bool last = i + 1 == stmts.size();
      if (last && at_text_end_ && list_depth_ == 1 && NeedFlush()) {
        out_ += '\n';
        FlushBodies(/*last_delimiter=*/false);
        continue;
      }
      if (NeedFlush()) {
        out_ += '\n';
        FlushBodies();
      } else if (stmts[i]->background) {
        if (!last || trailing) out_ += ' ';
      } else if (!last || trailing) {
        out_ += "; ";
      }
    }
    --list_depth_;
  }

  // A command word that would read as a reserved word at the start of a
  // command; it stays a word only behind a redirection.
  static bool StartsWithReserved(const Node* cmd) {
    static constexpr std::string_view kReserved[] = {
        "if", "then", "else", "elif", "fi", "do", "done", "case", "esac", "while", "until", "for",
        "select", "function", "time", "coproc", "{", "}", "[[", "]]", "!", "in"};
    const auto* c = As<CallExpr>(cmd);
    if (c == nullptr || !c->assigns.empty() || c->args.empty() || c->args[0]->parts.empty()) return false;
    // !(...) would read as a negated subshell.
    if (const auto* g = As<ExtGlob>(c->args[0]->parts[0]); g != nullptr && g->op == '!') return true;
    if (c->args[0]->parts.size() != 1) return false;
    const auto* l = As<Lit>(c->args[0]->parts[0]);
    if (l == nullptr) return false;
    for (std::string_view r : kReserved) {
      if (l->value == r) return true;
    }
    return false;
  }

  void Statement(const Stmt* s, bool redirs_first = false) {
    if (s->negated) out_ += "! ";
    if (!s->redirs.empty() && (redirs_first || StartsWithReserved(s->cmd) || EndsInLoneBackslash(s->cmd))) {
      for (const Redirect* r : s->redirs) {
        Redir(r);
        out_ += ' ';
      }
      Command(s->cmd);
      if (s->background) out_ += " &";
      return;
    }
    bool space = false;
    if (s->cmd != nullptr) {
      Command(s->cmd);
      space = true;
    }
    for (const Redirect* r : s->redirs) {
      if (space) out_ += ' ';
      Redir(r);
      space = true;
    }
    if (s->background) out_ += " &";
  }

  void Any(const Node* n) {
    switch (n->kind) {
      case Kind::kStmt: Statement(static_cast<const Stmt*>(n)); return;
      case Kind::kWord: WordText(static_cast<const Word*>(n)); return;
      case Kind::kRedirect: Redir(static_cast<const Redirect*>(n)); return;
      case Kind::kAssign: AssignText(static_cast<const Assign*>(n)); return;
      case Kind::kArithBinary:
      case Kind::kArithUnary:
      case Kind::kArithTernary:
      case Kind::kArithParen: Arith(n); return;
      case Kind::kTestBinary:
      case Kind::kTestUnary:
      case Kind::kTestParen: Test(n); return;
      case Kind::kLit:
      case Kind::kSglQuoted:
      case Kind::kDblQuoted:
      case Kind::kParamExp:
      case Kind::kCmdSubst:
      case Kind::kArithmExp:
      case Kind::kProcSubst:
      case Kind::kExtGlob: Part(n); return;
      default: Command(n); return;
    }
  }

 private:
  void FlushBodies(bool last_delimiter = true) {
    std::vector<const Redirect*> todo;
    todo.swap(pending_);
    for (const Redirect* r : todo) {
      HeredocBody(r);
      if (!last_delimiter && r == todo.back()) break;
      if (r->op == RedirOp::kDashHeredoc) out_ += '\t';
      out_ += r->delim;
      out_ += '\n';
    }
  }

  // Every body line of <<- is printed behind a tab, which reading strips
  // again: so no line of it reads as the delimiter of a here-document
  // around it (its own tabs were stripped when it was read). A line that
  // still begins with a tab got it behind a line continuation, and is
  // printed behind one again.
  void HeredocBody(const Redirect* r) {
    if (r->hdoc == nullptr) return;
    const bool dash = r->op == RedirOp::kDashHeredoc;
    bool line_start = true;
    for (const Node* p : r->hdoc->parts) {
      const auto* l = As<Lit>(p);
      if (!dash || l == nullptr) {
        if (dash && line_start) out_ += '\t';
        Part(p);
        line_start = false;
        continue;
      }
      for (size_t i = 0; i < l->value.size(); ++i) {
        const char c = l->value[i];
        if (line_start) {
          out_ += '\t';
          if (c == '\t' && !r->hdoc_quoted) out_ += "\\\n";
        }
        out_ += c;
        line_start = c == '\n';
      }
    }
  }

  // Moves the bodies that ran into the end of the text (and the empty ones
  // after them) to the tail; true when bodies remain to be flushed here.
  bool NeedFlush() {
    // Text that ends in a lone backslash ended the input, and so did a body
    // moved to the tail: the bodies still waiting are empty, and a newline
    // here would join the next line or start a body too early.
    if (LoneBackslash(out_) || !tail_.empty()) {
      if (tail_.empty()) tail_silent_ = true;
      tail_.insert(tail_.end(), pending_.begin(), pending_.end());
      pending_.clear();
    }
    // The bodies read at one newline stay together: when one of them runs
    // into the end of the text, all of them are printed at the end.
    for (const Redirect* r : pending_) {
      if (EndsAtEnd(r)) {
        tail_.insert(tail_.end(), pending_.begin(), pending_.end());
        pending_.clear();
        break;
      }
    }
    return !pending_.empty();
  }

  static bool LoneBackslash(std::string_view s) {
    size_t n = 0;
    while (n < s.size() && s[s.size() - 1 - n] == '\\') ++n;
    return n % 2 == 1;
  }

  static bool EndsInLoneBackslash(const Node* cmd) {
    const auto* c = As<CallExpr>(cmd);
    if (c == nullptr) return false;
    const Word* last = nullptr;
    if (!c->args.empty()) {
      last = c->args.back();
    } else if (!c->assigns.empty()) {
      last = c->assigns.back()->value;
    }
    if (last == nullptr || last->parts.empty()) return false;
    const auto* l = As<Lit>(last->parts.back());
    return l != nullptr && LoneBackslash(l->value);
  }

  static bool EndsAtEnd(const Redirect* r) {
    // No line can equal a delimiter that holds a newline.
    if (r->delim.find('\n') != std::string_view::npos) return true;
    // <<- strips the tabs a delimiter would have to start with.
    if (r->op == RedirOp::kDashHeredoc && !r->delim.empty() && r->delim[0] == '\t') return true;
    if (r->hdoc == nullptr || r->hdoc->parts.empty()) return false;
    const auto* last = As<Lit>(r->hdoc->parts.back());
    return last == nullptr || last->value.empty() || last->value.back() != '\n';
  }

  void Redir(const Redirect* r) {
    if (r->fd != nullptr) {
      if (r->fd_var) {
        out_ += '{';
        out_ += r->fd->value;
        out_ += '}';
      } else {
        out_ += r->fd->value;
      }
    }
    out_ += RedirOpText(r->op);
    out_ += ' ';
    if (r->op == RedirOp::kHeredoc || r->op == RedirOp::kDashHeredoc) {
      // The delimiter is the word's text as written, so it is printed so.
      out_ += r->delim_src;
      pending_.push_back(r);
    } else if (r->word != nullptr) {
      WordText(r->word);
    }
  }

  void Words(const std::vector<Word*>& words) {
    for (size_t i = 0; i < words.size(); ++i) {
      if (i > 0) out_ += ' ';
      WordText(words[i]);
    }
  }

  void WordText(const Word* w) {
    for (const Node* p : w->parts) Part(p);
  }

  void Part(const Node* n) {
    switch (n->kind) {
      case Kind::kLit: out_ += static_cast<const Lit*>(n)->value; return;
      case Kind::kSglQuoted: {
        const auto* q = static_cast<const SglQuoted*>(n);
        if (q->dollar) out_ += '$';
        out_ += '\'';
        out_ += q->value;
        out_ += '\'';
        return;
      }
      case Kind::kDblQuoted: {
        const auto* q = static_cast<const DblQuoted*>(n);
        if (q->dollar) out_ += '$';
        out_ += '"';
        bool save = in_dq_;
        in_dq_ = true;
        for (const Node* p : q->parts) Part(p);
        in_dq_ = save;
        out_ += '"';
        return;
      }
      case Kind::kParamExp: Param(static_cast<const ParamExp*>(n)); return;
      case Kind::kCmdSubst: {
        const auto* c = static_cast<const CmdSubst*>(n);
        if (c->backquote) {
          Printer inner;
          inner.SetAtTextEnd();
          inner.List(c->stmts, false);
          std::string text = inner.Finish();
          out_ += '`';
          for (char ch : text) {
            if (ch == '\\' || ch == '`' || ch == '$' || (in_dq_ && ch == '"')) out_ += '\\';
            out_ += ch;
          }
          out_ += '`';
          return;
        }
        out_ += "$( ";
        Nested(c->stmts);
        out_ += " )";
        return;
      }
      case Kind::kArithmExp: {
        const auto* a = static_cast<const ArithmExp*>(n);
        out_ += a->bracket ? "$[" : "$((";
        if (a->x != nullptr) Arith(a->x);
        out_ += a->bracket ? "]" : "))";
        return;
      }
      case Kind::kProcSubst: {
        const auto* ps = static_cast<const ProcSubst*>(n);
        out_ += ps->output ? ">(" : "<(";
        Nested(ps->stmts);
        out_ += ')';
        return;
      }
      case Kind::kExtGlob: {
        const auto* e = static_cast<const ExtGlob*>(n);
        out_ += e->op;
        out_ += '(';
        out_ += e->pattern;
        out_ += ')';
        return;
      }
      default: Any(n); return;
    }
  }

  // Statements of a substitution: a here-document inside must end before
  // the closing parenthesis.
  void Nested(const std::vector<Stmt*>& stmts) {
    bool save = in_dq_;
    in_dq_ = false;
    List(stmts, false);
    if (NeedFlush()) {
      out_ += '\n';
      FlushBodies();
    }
    in_dq_ = save;
  }

  void Param(const ParamExp* p) {
    if (p->short_form) {
      out_ += '$';
      out_ += p->param->value;
      return;
    }
    bool save = in_dq_;
    out_ += "${";
    if (p->length) out_ += '#';
    if (p->excl) out_ += '!';
    if (p->param != nullptr) out_ += p->param->value;
    if (p->index != nullptr) {
      out_ += '[';
      in_dq_ = false;
      WordText(p->index);
      in_dq_ = save;
      out_ += ']';
    }
    switch (p->op) {
      case ParamOp::kNone: break;
      case ParamOp::kNamesStar: out_ += '*'; break;
      case ParamOp::kNamesAt: out_ += '@'; break;
      case ParamOp::kInvalid:
        if (p->arg != nullptr) WordText(p->arg);
        break;
      case ParamOp::kSlice:
        out_ += ':';
        if (p->arg != nullptr) WordText(p->arg);
        if (p->arg2 != nullptr) {
          out_ += ':';
          WordText(p->arg2);
        }
        break;
      case ParamOp::kReplace:
      case ParamOp::kReplaceAll:
      case ParamOp::kReplacePrefix:
      case ParamOp::kReplaceSuffix:
        out_ += ParamOpText(p->op);
        if (p->arg != nullptr) WordText(p->arg);
        if (p->arg2 != nullptr) {
          out_ += '/';
          WordText(p->arg2);
        }
        break;
      default:
        out_ += ParamOpText(p->op);
        if (p->arg != nullptr) WordText(p->arg);
        break;
    }
    out_ += '}';
  }

  void AssignText(const Assign* a) {
    if (a->naked) {
      if (a->value != nullptr) WordText(a->value);
      return;
    }
    out_ += a->name->value;
    if (a->index != nullptr) {
      out_ += '[';
      WordText(a->index);
      out_ += ']';
    }
    if (a->append) {
      out_ += "+=";
    } else if (a->has_eq) {
      out_ += '=';
    }
    if (a->array != nullptr) {
      out_ += '(';
      for (size_t i = 0; i < a->array->elems.size(); ++i) {
        const ArrayElem* e = a->array->elems[i];
        if (i > 0) out_ += ' ';
        if (e->index != nullptr) {
          out_ += '[';
          WordText(e->index);
          out_ += "]=";
        }
        if (e->value != nullptr) WordText(e->value);
      }
      out_ += ')';
    } else if (a->value != nullptr) {
      WordText(a->value);
    }
  }

  void Assigns(const std::vector<Assign*>& assigns) {
    for (const Assign* a : assigns) {
      AssignText(a);
      out_ += ' ';
    }
  }

  void Command(const Node* n) {
    switch (n->kind) {
      case Kind::kCallExpr: {
        const auto* c = static_cast<const CallExpr*>(n);
        for (size_t i = 0; i < c->assigns.size(); ++i) {
          if (i > 0) out_ += ' ';
          AssignText(c->assigns[i]);
        }
        if (!c->assigns.empty() && !c->args.empty()) out_ += ' ';
        Words(c->args);
        return;
      }
      case Kind::kBinaryCmd: {
        const auto* b = static_cast<const BinaryCmd*>(n);
        Statement(b->x);
        out_ += ' ';
        out_ += BinCmdOpText(b->op);
        out_ += ' ';
        Statement(b->y);
        return;
      }
      case Kind::kBlock:
        out_ += "{ ";
        List(static_cast<const Block*>(n)->stmts, true);
        out_ += '}';
        return;
      case Kind::kSubshell:
        out_ += "( ";
        List(static_cast<const Subshell*>(n)->stmts, false);
        if (NeedFlush()) {
          out_ += '\n';
          FlushBodies();
        }
        out_ += " )";
        return;
      case Kind::kIfClause: {
        const auto* i = static_cast<const IfClause*>(n);
        out_ += "if ";
        for (;;) {
          List(i->cond, true);
          out_ += "then ";
          List(i->then, true);
          if (i->else_ == nullptr) break;
          if (i->else_->is_else) {
            out_ += "else ";
            List(i->else_->then, true);
            break;
          }
          out_ += "elif ";
          i = i->else_;
        }
        out_ += "fi";
        return;
      }
      case Kind::kWhileClause: {
        const auto* w = static_cast<const WhileClause*>(n);
        out_ += w->until ? "until " : "while ";
        List(w->cond, true);
        out_ += "do ";
        List(w->body, true);
        out_ += "done";
        return;
      }
      case Kind::kForClause: {
        const auto* f = static_cast<const ForClause*>(n);
        out_ += f->select ? "select " : "for ";
        if (const auto* it = As<WordIter>(f->loop)) {
          WordText(it->name);
          if (it->in_list) {
            out_ += " in";
            for (const Word* w : it->items) {
              out_ += ' ';
              WordText(w);
            }
          }
        } else if (const auto* cl = As<CStyleLoop>(f->loop)) {
          out_ += "(( ";
          if (cl->init != nullptr) Arith(cl->init);
          out_ += "; ";
          if (cl->cond != nullptr) Arith(cl->cond);
          out_ += "; ";
          if (cl->post != nullptr) Arith(cl->post);
          out_ += " ))";
        }
        if (f->braces) {
          out_ += "; { ";
          List(f->body, true);
          out_ += '}';
        } else {
          out_ += "; do ";
          List(f->body, true);
          out_ += "done";
        }
        return;
      }
      case Kind::kCaseClause: {
        const auto* c = static_cast<const CaseClause*>(n);
        out_ += "case ";
        WordText(c->word);
        out_ += " in ";
        for (const CaseItem* it : c->items) {
          out_ += '(';
          for (size_t i = 0; i < it->patterns.size(); ++i) {
            if (i > 0) out_ += " | ";
            WordText(it->patterns[i]);
          }
          out_ += ") ";
          List(it->stmts, it->op == CaseOp::kNone);
          if (NeedFlush()) {
            out_ += '\n';
            FlushBodies();
          }
          if (it->op != CaseOp::kNone) {
            out_ += ' ';
            out_ += CaseOpText(it->op);
            out_ += ' ';
          }
        }
        out_ += "esac";
        return;
      }
      case Kind::kFuncDecl: {
        const auto* f = static_cast<const FuncDecl*>(n);
        if (f->keyword) out_ += "function ";
        out_ += f->name->value;
        if (f->parens || !f->keyword) out_ += "()";
        out_ += ' ';
        Statement(f->body);
        return;
      }
      case Kind::kDeclClause: {
        const auto* d = static_cast<const DeclClause*>(n);
        Assigns(d->assigns);
        out_ += d->variant->value;
        for (const Assign* a : d->args) {
          out_ += ' ';
          AssignText(a);
        }
        return;
      }
      case Kind::kTimeClause: {
        const auto* t = static_cast<const TimeClause*>(n);
        out_ += "time";
        if (t->posix) out_ += " -p";
        if (t->stmt != nullptr) {
          out_ += ' ';
          Statement(t->stmt);
        }
        return;
      }
      case Kind::kCoprocClause: {
        const auto* c = static_cast<const CoprocClause*>(n);
        out_ += "coproc ";
        if (c->name != nullptr) {
          out_ += c->name->value;
          out_ += ' ';
        }
        // coproc a { ... } would name the coprocess a: keep a redirection
        // in front of a simple command's words.
        Statement(c->stmt, c->name == nullptr && As<CallExpr>(c->stmt->cmd) != nullptr);
        return;
      }
      case Kind::kArithmCmd: {
        const auto* a = static_cast<const ArithmCmd*>(n);
        out_ += "(( ";
        if (a->x != nullptr) Arith(a->x);
        out_ += " ))";
        return;
      }
      case Kind::kTestClause: {
        const auto* t = static_cast<const TestClause*>(n);
        out_ += "[[ ";
        if (t->x != nullptr) {
          Test(t->x);
          out_ += ' ';
        }
        out_ += "]]";
        return;
      }
      case Kind::kLetClause: {
        const auto* l = static_cast<const LetClause*>(n);
        out_ += "let";
        for (const Word* w : l->args) {
          out_ += ' ';
          WordText(w);
        }
        return;
      }
      default: Any(n); return;
    }
  }

  void Arith(const Node* n) {
    switch (n->kind) {
      case Kind::kWord: WordText(static_cast<const Word*>(n)); return;
      case Kind::kArithBinary: {
        const auto* b = static_cast<const ArithBinary*>(n);
        Arith(b->x);
        if (b->op != ",") out_ += ' ';
        out_ += b->op;
        out_ += ' ';
        Arith(b->y);
        return;
      }
      case Kind::kArithUnary: {
        const auto* u = static_cast<const ArithUnary*>(n);
        if (u->post) {
          Arith(u->x);
          out_ += u->op;
          return;
        }
        out_ += u->op;
        size_t at = out_.size();
        Arith(u->x);
        if (at < out_.size() && (out_[at] == '+' || out_[at] == '-')) out_.insert(at, 1, ' ');
        return;
      }
      case Kind::kArithTernary: {
        const auto* t = static_cast<const ArithTernary*>(n);
        Arith(t->cond);
        out_ += " ? ";
        Arith(t->x);
        out_ += " : ";
        Arith(t->y);
        return;
      }
      case Kind::kArithParen:
        out_ += '(';
        Arith(static_cast<const ArithParen*>(n)->x);
        out_ += ')';
        return;
      default: Any(n); return;
    }
  }

  void Test(const Node* n) {
    switch (n->kind) {
      case Kind::kWord: WordText(static_cast<const Word*>(n)); return;
      case Kind::kTestBinary: {
        const auto* b = static_cast<const TestBinary*>(n);
        Test(b->x);
        out_ += ' ';
        out_ += b->op;
        out_ += ' ';
        Test(b->y);
        return;
      }
      case Kind::kTestUnary: {
        const auto* u = static_cast<const TestUnary*>(n);
        out_ += u->op;
        out_ += ' ';
        Test(u->x);
        return;
      }
      case Kind::kTestParen:
        out_ += "( ";
        Test(static_cast<const TestParen*>(n)->x);
        out_ += " )";
        return;
      default: Any(n); return;
    }
  }

  std::string out_;
  std::vector<const Redirect*> pending_;
  std::vector<const Redirect*> tail_;
  bool tail_silent_ = false;  // the tail holds only empty bodies after a lone backslash
  bool in_dq_ = false;
  bool at_text_end_ = false;
  int list_depth_ = 0;
};

}  // namespace

std::string Print(const Program& prog) {
  Printer p;
  p.List(prog.Stmts(), false);
  return p.Finish();
}

std::string PrintNode(const Node* node) {
  Printer p;
  if (node != nullptr) p.Any(node);
  return p.Finish();
}

}  // namespace tovra::shellsyntax
