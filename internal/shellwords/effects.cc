#include "internal/shellwords/effects.h"

#include "internal/shellsyntax/walk.h"
#include "internal/shellwords/expand.h"
#include "internal/shellwords/prescan.h"
#include "internal/shellwords/statements.h"
#include "internal/shellwords/tables.h"
#include "internal/shellwords/walker.h"

namespace tovra::shellwords {

namespace ss = tovra::shellsyntax;

namespace {

bool RunsHere(std::string_view head) {
  return head.empty() || head == "eval" || head == "source" || head == ".";
}

bool InBody(const Walker& w) { return !w.stack.empty(); }

std::string_view Variant(const ss::DeclClause* c) {
  return c->variant != nullptr ? c->variant->value : std::string_view();
}

bool DeclIsLocal(const Walker& w, const ss::DeclClause* c) {
  std::string_view v = Variant(c);
  if (v == "local") return true;
  return (v == "declare" || v == "typeset") && InBody(w) && !DeclHasFlag(c, 'g');
}

bool DeclGlobalInBody(const Walker& w, const ss::DeclClause* c) {
  std::string_view v = Variant(c);
  return InBody(w) && (v == "declare" || v == "typeset") && DeclHasFlag(c, 'g');
}

bool RoDiverges(const Walker& w, const ss::DeclClause* c) {
  return InBody(w) || Variant(c) == "export" || DeclHasFlag(c, 'g');
}

void NoteLocal(Walker& w, std::string_view name) {
  if (!w.frames.empty()) w.frames.back().locals.emplace(name);
}

// Forgets every name an operand word could assign. For an option word the
// candidates are its name suffixes from the third byte on; rather than
// list them (quadratic in the word), the table's own names (at most 64)
// are tested against the word.
void ForgetOperandNames(Walker& w, std::string_view text) {
  if (text.starts_with('-') || text.starts_with('+')) {
    std::vector<std::string> hit;
    for (const Vars::Entry& e : w.scope.vars.Entries()) {
      const std::string& n = e.first;
      if (IsVarName(n) && text.size() >= n.size() + 2 && text.ends_with(n)) hit.push_back(n);
    }
    for (const std::string& n : hit) Forget(w, n);
    return;
  }
  std::string_view prefix = text.substr(0, text.find_first_of("=[+"));
  if (IsVarName(prefix)) Forget(w, prefix);
}

}  // namespace

EffectHead GetEffectHead(TokSpan toks) {
  const NameSet& modifiers = GetTables().effect_prefix_words;
  size_t i = 0;
  while (i < toks.size()) {
    const Tok& t = toks[i];
    if (t.dyn || t.unsafe) {
      if (!t.base.empty()) return {"/" + t.base, {}};
      return {"", {}};
    }
    if (t.s.find('/') != std::string::npos || !modifiers.Has(t.s)) return {t.s, toks.subspan(i + 1)};
    ++i;
    while (i < toks.size() && !toks[i].dyn && toks[i].s.starts_with('-')) ++i;
  }
  return {"", {}};
}

void OperandEffects(Walker& w, std::string_view head, TokSpan operands) {
  if (head.find('/') != std::string_view::npos) return;
  for (const Tok& t : operands) {
    if (t.nameish) {
      Clobber(w);
      return;
    }
    if (!t.dyn) ForgetOperandNames(w, t.s);
  }
}

void UnsetEffects(Walker& w, TokSpan operands) {
  bool functions = false;
  for (const Tok& t : operands) {
    if (!t.dyn && t.s == "-f") {
      functions = true;
      continue;
    }
    if (!t.dyn && t.s == "-v") {
      functions = false;
      continue;
    }
    if (t.dyn || t.s.starts_with('-')) {
      Clobber(w);
      return;
    }
    if (functions || !IsVarName(t.s) || w.scope.ro.contains(t.s)) continue;
    if (InBody(w)) {
      Forget(w, t.s);
    } else {
      Bind(w, t.s, Binding::Unset());
    }
  }
}

void CommandEffects(Walker& w, const std::vector<Toks>& readings) {
  for (const Toks& r : readings) {
    EffectHead h = GetEffectHead(r);
    if (h.head == "eval" && readings.size() == 1) {
      bool any_dyn = false;
      for (const Tok& t : h.operands) any_dyn = any_dyn || t.dyn || t.procsub;
      if (!any_dyn) continue;
    }
    if (RunsHere(h.head)) {
      Clobber(w);
    } else if (h.head == "unset") {
      UnsetEffects(w, h.operands);
    } else {
      OperandEffects(w, h.head, h.operands);
    }
  }
}

void DeclEffects(Walker& w, const ss::DeclClause* clause) {
  const bool local = DeclIsLocal(w, clause);
  const bool global_in_body = DeclGlobalInBody(w, clause);
  const bool readonly = DeclReadonly(clause);
  const bool diverges = readonly && RoDiverges(w, clause);
  for (const ss::Assign* a : clause->args) {
    if (a->name == nullptr) {
      Tok t = WordTok(a->value);
      if (!t.dyn && (t.s.starts_with('-') || t.s.starts_with('+'))) continue;
      Clobber(w);
      continue;
    }
    std::string_view name = a->name->value;
    if (local) {
      NoteLocal(w, name);
      Forget(w, name);
      continue;
    }
    if (diverges) {
      w.scope.taint.emplace(name);
      continue;
    }
    if (global_in_body) {
      Forget(w, name);
      continue;
    }
    if (a->has_eq || a->value != nullptr || a->array != nullptr) {
      if (UnquotedExpands(a->value)) {
        Forget(w, name);
      } else if (readonly) {
        BindRO(w, name, AssignBinding(w, a));
      } else {
        Bind(w, name, AssignBinding(w, a));
      }
      continue;
    }
    if (readonly) Forget(w, name);
  }
}

LoopAssigned AssignedNames(const ss::Node* loop, const Vars& bound) {
  LoopAssigned out;
  auto add = [&](std::string_view name) {
    if (bound.Find(name) != nullptr && !out.names.contains(name)) out.names.emplace(name);
  };
  ss::Walk(loop, [&](const ss::Node* n) {
    if (const auto* a = ss::As<ss::Assign>(n); a != nullptr && a->name != nullptr) {
      add(a->name->value);
    } else if (const auto* c = ss::As<ss::CallExpr>(n)) {
      if (bound.Size() != 0) {
        for (const ss::Word* word : c->args) {
          Tok t = WordTok(word);
          if (!t.dyn) add(std::string_view(t.s).substr(0, t.s.find('=')));
        }
      }
      out.calls.push_back(c);
    }
    return true;
  });
  return out;
}

Vars LoopEntry(Walker& w, const std::vector<const ss::CallExpr*>& calls, const Vars& table) {
  Vars saved = w.scope.vars;
  w.scope.vars = table;
  size_t before = w.scope.vars.Size() + 1;
  while (w.scope.vars.Size() != before && !w.Expired()) {
    before = w.scope.vars.Size();
    for (const ss::CallExpr* c : calls) {
      if (c->args.empty()) continue;
      Toks base = BaseToks(c->args);
      // Readings that expand nothing are all alike: the one is built once.
      const bool agree = ReadingsAgree(base);
      Toks toks;
      for (Reading reading : {Reading::kSplit, Reading::kNoSplit}) {
        if (!agree || reading == Reading::kSplit) toks = ReadingToks(w, c->args, base, reading);
        EffectHead h = GetEffectHead(toks);
        if (RunsHere(h.head)) {
          w.scope.vars = std::move(saved);
          return Vars{};
        }
        OperandEffects(w, h.head, h.operands);
      }
    }
  }
  Vars out = std::move(w.scope.vars);
  w.scope.vars = std::move(saved);
  return out;
}

bool CouldBeName(const ss::Word* word) {
  if (word == nullptr) return false;
  std::string pat;
  for (const ss::Node* p : word->parts) {
    switch (p->kind) {
      case ss::Kind::kLit: pat += UnescapeUnquoted(static_cast<const ss::Lit*>(p)->value); break;
      case ss::Kind::kSglQuoted: pat += static_cast<const ss::SglQuoted*>(p)->value; break;
      case ss::Kind::kDblQuoted:
        for (const ss::Node* inner : static_cast<const ss::DblQuoted*>(p)->parts) {
          if (const auto* lit = ss::As<ss::Lit>(inner)) {
            pat += UnescapeDouble(lit->value);
          } else {
            pat.push_back('N');
          }
        }
        break;
      default: pat.push_back('N'); break;
    }
  }
  std::string_view v(pat);
  v = v.substr(0, v.find_first_of("=["));
  if (v.starts_with('-')) v.remove_prefix(1);
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return false;
  for (char c : v) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

}  // namespace tovra::shellwords
