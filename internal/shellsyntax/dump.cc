#include "internal/shellsyntax/dump.h"

#include <vector>

#include "internal/shellsyntax/walk.h"

namespace tovra::shellsyntax {
namespace {

std::string Q(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string_view Short(Kind k) {
  switch (k) {
    case Kind::kCallExpr: return "Call";
    case Kind::kDblQuoted: return "Dbl";
    case Kind::kSglQuoted: return "Sgl";
    case Kind::kParamExp: return "Param";
    case Kind::kRedirect: return "Redir";
    case Kind::kBinaryCmd: return "Bin";
    case Kind::kArithBinary: return "ABin";
    case Kind::kArithUnary: return "AUn";
    case Kind::kArithTernary: return "ATern";
    case Kind::kArithParen: return "AParen";
    case Kind::kTestBinary: return "TBin";
    case Kind::kTestUnary: return "TUn";
    case Kind::kTestParen: return "TParen";
    case Kind::kArithmCmd: return "ArithCmd";
    case Kind::kArithmExp: return "Arith";
    case Kind::kTestClause: return "Test";
    case Kind::kIfClause: return "If";
    case Kind::kWhileClause: return "While";
    case Kind::kForClause: return "For";
    case Kind::kCaseClause: return "Case";
    case Kind::kCaseItem: return "Item";
    case Kind::kFuncDecl: return "Func";
    case Kind::kDeclClause: return "Decl";
    case Kind::kTimeClause: return "Time";
    case Kind::kCoprocClause: return "Coproc";
    case Kind::kLetClause: return "Let";
    case Kind::kCmdSubst: return "CmdSubst";
    case Kind::kProcSubst: return "ProcSubst";
    case Kind::kArrayExpr: return "Array";
    case Kind::kArrayElem: return "Elem";
    default: return KindName(k);
  }
}

std::string Attrs(const Node* n) {
  std::vector<std::string> a;
  switch (n->kind) {
    case Kind::kLit: return Q(static_cast<const Lit*>(n)->value);
    case Kind::kSglQuoted: {
      const auto* q = static_cast<const SglQuoted*>(n);
      a.push_back((q->dollar ? "$" : "") + Q(q->value));
      break;
    }
    case Kind::kDblQuoted:
      if (static_cast<const DblQuoted*>(n)->dollar) a.push_back("$");
      break;
    case Kind::kParamExp: {
      const auto* p = static_cast<const ParamExp*>(n);
      std::string s;
      if (p->short_form) s += "short ";
      if (p->length) s += "# ";
      if (p->excl) s += "! ";
      if (p->param != nullptr) s += p->param->value;
      if (p->op != ParamOp::kNone) s += std::string(s.empty() ? "op" : " op") + std::string(ParamOpText(p->op));
      a.push_back(s);
      break;
    }
    case Kind::kCmdSubst:
      if (static_cast<const CmdSubst*>(n)->backquote) a.push_back("`");
      break;
    case Kind::kArithmExp: {
      const auto* x = static_cast<const ArithmExp*>(n);
      if (x->bracket) a.push_back("[");
      if (x->unparsed) a.push_back("unparsed");
      break;
    }
    case Kind::kArithmCmd:
      if (static_cast<const ArithmCmd*>(n)->unparsed) a.push_back("unparsed");
      break;
    case Kind::kProcSubst: a.push_back(static_cast<const ProcSubst*>(n)->output ? ">" : "<"); break;
    case Kind::kExtGlob: {
      const auto* e = static_cast<const ExtGlob*>(n);
      a.push_back(std::string(1, e->op) + Q(e->pattern));
      break;
    }
    case Kind::kStmt: {
      const auto* s = static_cast<const Stmt*>(n);
      if (s->negated) a.push_back("!");
      if (s->background) a.push_back("&");
      break;
    }
    case Kind::kRedirect: {
      const auto* r = static_cast<const Redirect*>(n);
      std::string s;
      if (r->fd != nullptr) s += r->fd_var ? "{" + std::string(r->fd->value) + "}" : std::string(r->fd->value);
      s += RedirOpText(r->op);
      a.push_back(s);
      if (r->hdoc != nullptr) a.push_back(std::string(r->hdoc_quoted ? "quoted " : "") + "delim=" + Q(r->delim));
      break;
    }
    case Kind::kAssign: {
      const auto* x = static_cast<const Assign*>(n);
      if (x->naked) {
        a.push_back("naked");
      } else {
        a.push_back(std::string(x->name->value) + (x->append ? "+=" : (x->has_eq ? "=" : "")));
      }
      break;
    }
    case Kind::kBinaryCmd: a.push_back(std::string(BinCmdOpText(static_cast<const BinaryCmd*>(n)->op))); break;
    case Kind::kIfClause:
      if (static_cast<const IfClause*>(n)->is_else) a.push_back("else");
      break;
    case Kind::kWhileClause:
      if (static_cast<const WhileClause*>(n)->until) a.push_back("until");
      break;
    case Kind::kForClause: {
      const auto* f = static_cast<const ForClause*>(n);
      if (f->select) a.push_back("select");
      if (f->braces) a.push_back("{}");
      break;
    }
    case Kind::kWordIter:
      if (static_cast<const WordIter*>(n)->in_list) a.push_back("in");
      break;
    case Kind::kCaseItem: {
      const auto* c = static_cast<const CaseItem*>(n);
      if (c->op != CaseOp::kNone) a.push_back(std::string(CaseOpText(c->op)));
      break;
    }
    case Kind::kFuncDecl: {
      const auto* f = static_cast<const FuncDecl*>(n);
      if (f->keyword) a.push_back("function");
      if (f->parens) a.push_back("()");
      break;
    }
    case Kind::kTimeClause:
      if (static_cast<const TimeClause*>(n)->posix) a.push_back("-p");
      break;
    case Kind::kArithBinary: a.push_back(std::string(static_cast<const ArithBinary*>(n)->op)); break;
    case Kind::kArithUnary: {
      const auto* u = static_cast<const ArithUnary*>(n);
      a.push_back(std::string(u->post ? "post" : "") + std::string(u->op));
      break;
    }
    case Kind::kTestBinary: a.push_back(std::string(static_cast<const TestBinary*>(n)->op)); break;
    case Kind::kTestUnary: a.push_back(std::string(static_cast<const TestUnary*>(n)->op)); break;
    default: break;
  }
  std::string out;
  if (!a.empty()) {
    out = "[";
    for (size_t i = 0; i < a.size(); ++i) {
      if (i > 0) out += ' ';
      out += a[i];
    }
    out += "]";
  }
  return out;
}

void DumpInto(const Node* n, bool positions, std::string* out) {
  if (const auto* w = As<Word>(n); w != nullptr && w->parts.size() == 1 && w->parts[0]->kind == Kind::kLit &&
                                   !positions) {
    *out += Q(static_cast<const Lit*>(w->parts[0])->value);
    return;
  }
  if (n->kind == Kind::kLit) {
    *out += Q(static_cast<const Lit*>(n)->value);
    if (positions) *out += "@" + std::to_string(n->pos) + "-" + std::to_string(n->end);
    return;
  }
  *out += Short(n->kind);
  *out += Attrs(n);
  if (positions) *out += "@" + std::to_string(n->pos) + "-" + std::to_string(n->end);
  std::vector<const Node*> kids;
  if (const auto* st = As<Stmt>(n)) {
    // The command, then its redirections: where a redirection was written
    // among the words does not change the statement.
    if (st->cmd != nullptr) kids.push_back(st->cmd);
    kids.insert(kids.end(), st->redirs.begin(), st->redirs.end());
  } else {
    Children(n, &kids);
  }
  if (const auto* r = As<Redirect>(n)) std::erase(kids, static_cast<const Node*>(r->fd));
  // Names are shown as attributes already.
  if (n->kind == Kind::kAssign || n->kind == Kind::kParamExp) {
    std::erase_if(kids, [&](const Node* k) {
      const auto* a = As<Assign>(n);
      const auto* p = As<ParamExp>(n);
      return (a != nullptr && k == a->name) || (p != nullptr && k == p->param);
    });
  }
  if (kids.empty()) return;
  *out += '(';
  for (size_t i = 0; i < kids.size(); ++i) {
    if (i > 0) *out += ' ';
    DumpInto(kids[i], positions, out);
  }
  *out += ')';
}

}  // namespace

std::string Dump(const Node* node, bool positions) {
  std::string out;
  if (node != nullptr) DumpInto(node, positions, &out);
  return out;
}

std::string Dump(const Program& prog, bool positions) {
  std::string out;
  for (size_t i = 0; i < prog.Stmts().size(); ++i) {
    if (i > 0) out += "; ";
    DumpInto(prog.Stmts()[i], positions, &out);
  }
  return out;
}

}  // namespace tovra::shellsyntax
