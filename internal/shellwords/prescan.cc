#include "internal/shellwords/prescan.h"

#include <algorithm>
#include <array>

#include "internal/shellsyntax/walk.h"
#include "internal/shellwords/effects.h"
#include "internal/shellwords/expand.h"
#include "internal/shellwords/functions.h"
#include "internal/shellwords/tables.h"
#include "internal/shellwords/token.h"

namespace tovra::shellwords {

namespace ss = tovra::shellsyntax;

namespace {

constexpr std::array<std::string_view, 15> kArithAssignOps = {
    "=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>=", "&&=", "||=", "^^=", "**="};

bool IsArithAssign(std::string_view op) {
  for (std::string_view a : kArithAssignOps) {
    if (a == op) return true;
  }
  return false;
}

// The parser's plain-word arguments of a declaration (options, quoted or
// dynamic words) rather than names or assignments.
bool IsPlainWordArg(const ss::Assign* a) { return a->naked && a->value != nullptr; }

class Scanner {
 public:
  explicit Scanner(ResolveScope& s) : s_(s) {}

  bool Node(const ss::Node* n) {
    if (s_.off) return false;
    switch (n->kind) {
      case ss::Kind::kArithUnary: {
        const auto* u = static_cast<const ss::ArithUnary*>(n);
        if (u->op == "++" || u->op == "--") ArithTarget(u->x);
        break;
      }
      case ss::Kind::kArithBinary: {
        const auto* b = static_cast<const ss::ArithBinary*>(n);
        if (IsArithAssign(b->op)) ArithTarget(b->x);
        break;
      }
      case ss::Kind::kAssign: {
        const auto* a = static_cast<const ss::Assign*>(n);
        if (a->name != nullptr) {
          if (a->index != nullptr) s_.taint.emplace(a->name->value);
          if (a->name->value == "argv") s_.pos_off = true;
        }
        break;
      }
      case ss::Kind::kCallExpr: Call(static_cast<const ss::CallExpr*>(n)); break;
      case ss::Kind::kFuncDecl: Func(static_cast<const ss::FuncDecl*>(n)); break;
      case ss::Kind::kDeclClause: Decl(static_cast<const ss::DeclClause*>(n)); break;
      case ss::Kind::kForClause: {
        const auto* iter = ss::As<ss::WordIter>(static_cast<const ss::ForClause*>(n)->loop);
        if (iter != nullptr) {
          std::optional<std::string> name = LiteralWord(iter->name);
          if (name && IsVarName(*name)) {
            s_.taint.insert(*name);
          } else {
            s_.off = true;
          }
        }
        break;
      }
      case ss::Kind::kLetClause: {
        // An argument the parser kept as a word (let x=1 is read as an
        // assignment word) assigns as much as its tree would have.
        const auto* let = static_cast<const ss::LetClause*>(n);
        for (size_t i = 0; i < let->args.size(); ++i) {
          if (i < let->exprs.size() && let->exprs[i] != nullptr) continue;
          Tok t = WordTok(let->args[i]);
          if (t.dyn) {
            s_.off = true;
          } else {
            s_.TaintOperand(t.s);
          }
        }
        break;
      }
      case ss::Kind::kParamExp: {
        const auto* pe = static_cast<const ss::ParamExp*>(n);
        if ((pe->op == ss::ParamOp::kAssign || pe->op == ss::ParamOp::kAssignNull) && pe->param != nullptr) {
          s_.taint.emplace(pe->param->value);
        }
        break;
      }
      default:
        break;
    }
    return !s_.off;
  }

 private:
  void ArithTarget(const ss::Node* operand) {
    const auto* word = ss::As<ss::Word>(operand);
    std::optional<std::string> name = word != nullptr ? LiteralWord(word) : std::nullopt;
    if (name && IsVarName(*name)) {
      s_.taint.insert(*name);
    } else {
      s_.off = true;
    }
  }

  void Call(const ss::CallExpr* call) {
    Toks& toks = toks_;
    toks.clear();
    toks.reserve(call->args.size());
    for (const ss::Word* w : call->args) toks.push_back(WordTok(w));
    for (size_t i = 0; i < toks.size(); ++i) {
      const Tok& t = toks[i];
      if (t.dyn) continue;
      if (t.s == "trap") {
        s_.off = true;
        return;
      }
      if (t.s == "alias") {
        const bool allowed = i == 0 && s_.IsTop(call) &&
                             AliasCallResolvable(TokSpan(toks).subspan(1));
        if (!allowed) {
          s_.off = true;
          return;
        }
      }
    }
    EffectHead head = GetEffectHead(toks);
    if (head.head == "set") {
      for (const Tok& t : head.operands) {
        if (t.dyn || t.s == "--" || !(t.s.starts_with('-') || t.s.starts_with('+'))) s_.pos_off = true;
      }
    } else if (head.head == "shift") {
      s_.pos_off = true;
    }
    if (head.head == "unset" || head.head == "eval") return;
    for (size_t i = 1; i < toks.size(); ++i) {
      if (!toks[i].dyn) s_.TaintOperand(toks[i].s);
    }
  }

  static bool DeclFlagsOK(std::string_view s) {
    if (!s.starts_with('-')) return false;
    return s.substr(1).find_first_not_of("xrga") == std::string_view::npos;
  }

  void Decl(const ss::DeclClause* clause) {
    for (const ss::Assign* a : clause->args) {
      if (!IsPlainWordArg(a)) continue;
      Tok t = WordTok(a->value);
      if (t.dyn) {
        s_.off = true;
        return;
      }
      if (t.s.starts_with('-') || t.s.starts_with('+')) {
        if (!DeclFlagsOK(t.s)) {
          s_.off = true;
          return;
        }
        continue;
      }
      s_.TaintOperand(t.s);
    }
    if (clause->variant != nullptr && clause->variant->value == "nameref") {
      s_.off = true;
      return;
    }
    if (DeclReadonly(clause)) {
      for (const ss::Assign* a : clause->args) {
        if (a->name != nullptr) s_.ro.emplace(a->name->value);
      }
    }
  }

  void Func(const ss::FuncDecl* decl) {
    if (decl->name == nullptr) return;
    std::string_view name = decl->name->value;
    if (!s_.IsTop(decl) || IsShellHook(name) || s_.func_names.contains(name)) s_.off = true;
    s_.func_names.emplace(name);
  }

  ResolveScope& s_;
  // The tokens of the command at hand, kept between commands so that their
  // room is found once per scan rather than once per command.
  Toks toks_;
};

}  // namespace

bool IsShellHook(std::string_view name) {
  return GetTables().shell_hook_functions.Has(name) || name.starts_with("TRAP");
}

bool DeclHasFlag(const ss::DeclClause* clause, char letter) {
  for (const ss::Assign* a : clause->args) {
    if (!IsPlainWordArg(a)) continue;
    Tok t = WordTok(a->value);
    if (!t.dyn && t.s.starts_with('-') && t.s.find(letter) != std::string::npos) return true;
  }
  return false;
}

bool DeclReadonly(const ss::DeclClause* clause) {
  return (clause->variant != nullptr && clause->variant->value == "readonly") || DeclHasFlag(clause, 'r');
}

ResolveScope Prescan(const ss::Program& prog, std::string_view text) {
  ResolveScope s;
  s.no_split = text.find("IFS") != std::string_view::npos;
  s.top.reserve(prog.Stmts().size());
  for (const ss::Stmt* st : prog.Stmts()) {
    if (st != nullptr && st->cmd != nullptr && !st->negated && !st->background) s.top.push_back(st->cmd);
  }
  std::sort(s.top.begin(), s.top.end());
  Scanner scan(s);
  for (const ss::Stmt* st : prog.Stmts()) {
    if (s.off) break;
    ss::Walk(st, [&](const ss::Node* n) { return scan.Node(n); });
  }
  return s;
}

ResolveScope JoinScopes(ResolveScope current, const ResolveScope& inner) {
  current.taint.insert(inner.taint.begin(), inner.taint.end());
  current.taint_options_reversed.insert(inner.taint_options_reversed.begin(),
                                        inner.taint_options_reversed.end());
  current.ro.insert(inner.ro.begin(), inner.ro.end());
  current.func_names.insert(inner.func_names.begin(), inner.func_names.end());
  current.off = current.off || inner.off;
  current.no_split = current.no_split || inner.no_split;
  current.pos_off = current.pos_off || inner.pos_off;
  current.top = inner.top;
  return current;
}

}  // namespace tovra::shellwords
