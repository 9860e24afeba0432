#include "internal/shellwords/functions.h"

#include <array>

#include "internal/shellwords/classify.h"
#include "internal/shellwords/effects.h"
#include "internal/shellwords/expand.h"
#include "internal/shellwords/prescan.h"
#include "internal/shellwords/statements.h"
#include "internal/shellwords/tables.h"

namespace tovra::shellwords {

namespace ss = tovra::shellsyntax;

namespace {

// Walks a body with the current command's environment, pipeline number and
// stage set aside.
template <class F>
void Apart(Walker& w, F&& action) {
  std::vector<std::string> env = std::move(w.env);
  w.env.clear();
  const int pipe = w.pipe, stage = w.stage;
  w.pipe = w.stage = 0;
  action();
  w.env = std::move(env);
  w.pipe = pipe;
  w.stage = stage;
}

void WalkFuncBody(Walker& w, FuncDef& def) {
  def.walked = true;
  const bool off = w.scope.off;
  w.scope.off = true;
  auto saved = PushPositionals(w, {}, false);
  Isolated(w, [&] {
    WalkStmt(w, def.decl->body, StmtContext{kOriginFuncBody, def.depth, false, {}});
  });
  PopPositionals(w, std::move(saved));
  w.scope.off = off;
}

void UnresolveFunc(Walker& w, FuncDef& def) {
  if (def.ok && !def.walked) WalkFuncBody(w, def);
  def.ok = false;
}

struct AliasOperand {
  std::string name;
  std::optional<std::vector<std::string>> words;
};

bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool AliasFieldOK(std::string_view word, bool first) {
  for (char c : word) {
    if (!IsWordByte(c) && std::string_view("-./:@%+,=").find(c) == std::string_view::npos) return false;
  }
  if (!first) return true;
  return word.find('=') == std::string_view::npos && !word.starts_with('-') &&
         !GetTables().reserved_words.Has(word);
}

// The words of an alias value, when the value is a plain command line that
// cannot change the meaning of what follows it.
std::optional<std::vector<std::string>> AliasWords(std::string_view value) {
  if (value.empty()) return std::vector<std::string>{};
  if (value.find_first_of("\n;&|<>()$`'\"\\*?[]{}~#!") != std::string_view::npos) return std::nullopt;
  if (value.ends_with(' ') || value.ends_with('\t')) return std::nullopt;
  std::vector<std::string> words = SplitFields(value);
  for (size_t i = 0; i < words.size(); ++i) {
    if (!AliasFieldOK(words[i], i == 0)) return std::nullopt;
  }
  return words;
}

std::vector<AliasOperand> AliasOperands(TokSpan toks, bool* all_literal) {
  std::vector<AliasOperand> defs;
  *all_literal = true;
  for (const Tok& t : toks) {
    if (t.dyn || t.procsub) {
      *all_literal = false;
      continue;
    }
    if (t.s.starts_with('-') || t.s.starts_with('+')) {
      if (t.s != "-g") *all_literal = false;
      continue;
    }
    size_t eq = t.s.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = t.s.substr(0, eq);
    std::optional<std::vector<std::string>> words = AliasWords(std::string_view(t.s).substr(eq + 1));
    std::erase_if(defs, [&](const AliasOperand& d) { return d.name == name; });
    defs.push_back({std::move(name), std::move(words)});
  }
  return defs;
}

// The raw text of a word's leading literal (or of the first piece of a
// leading double-quoted part).
std::string_view LeadingLit(const ss::Word* word) {
  if (word == nullptr || word->parts.empty()) return {};
  const ss::Node* first = word->parts[0];
  if (const auto* lit = ss::As<ss::Lit>(first)) return lit->value;
  if (const auto* dq = ss::As<ss::DblQuoted>(first); dq != nullptr && !dq->parts.empty()) {
    if (const auto* lit = ss::As<ss::Lit>(dq->parts[0])) return lit->value;
  }
  return {};
}

// alias ll="$x": the name is defined, to something that cannot be followed.
void AliasDynNames(Walker& w, const ss::CallExpr* call) {
  for (size_t i = 1; i < call->args.size(); ++i) {
    Tok t = WordTok(call->args[i]);
    if (!t.dyn && !t.procsub) continue;
    std::string_view lead = LeadingLit(call->args[i]);
    size_t eq = lead.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string name(lead.substr(0, eq));
    w.defined.insert(ProgName(name, w.opt.fold_case));
    w.defs.aliases[name] = AliasDef{std::nullopt, false};
  }
}

// The words an alias head expands to, following aliases of aliases for at
// most three steps.
std::optional<std::vector<std::string>> ExpandAlias(Walker& w, std::string_view head) {
  std::set<std::string, std::less<>> seen;
  std::vector<std::string> trailing;
  std::string cur(head);
  int steps = 0;
  auto result = [&](std::optional<std::string> first) {
    std::vector<std::string> out;
    if (first) out.push_back(std::move(*first));
    out.insert(out.end(), trailing.begin(), trailing.end());
    return out;
  };
  while (!w.Expired()) {
    auto it = w.defs.aliases.find(cur);
    if (it == w.defs.aliases.end() || seen.contains(cur)) return result(cur);
    const AliasDef& def = it->second;
    if (!def.ok || !def.words || steps == kMaxAliasSteps) return std::nullopt;
    seen.insert(cur);
    if (def.words->empty()) return result(std::nullopt);
    trailing.insert(trailing.begin(), def.words->begin() + 1, def.words->end());
    cur = (*def.words)[0];
    ++steps;
    if (cur.find('/') != std::string::npos) return result(cur);
  }
  return std::nullopt;
}

// The head of a command for alias and function look-up: the first token of
// the first reading when it is a plain literal without "/".
std::string HeadKey(const std::vector<Toks>& readings) {
  if (readings.empty() || readings[0].empty()) return "";
  const Tok& t = readings[0][0];
  if (t.dyn || t.unsafe || t.procsub || t.s.find('/') != std::string::npos) return "";
  return t.s;
}

// Exactly one unquoted literal part without a backslash: quoting or
// escaping a name keeps it from alias expansion.
bool BareLit(const ss::Word* word) {
  if (word == nullptr || word->parts.size() != 1) return false;
  const auto* lit = ss::As<ss::Lit>(word->parts[0]);
  return lit != nullptr && lit->value.find('\\') == std::string_view::npos;
}

void WalkReadings(Walker& w, const std::vector<Toks>& readings, Redirs own, const StmtContext& ctx,
                  bool exempt) {
  const bool saved = w.no_split;
  const bool unsplit = readings.size() == 2 && UnsplitReading(readings[0], readings[1]);
  for (size_t i = 0; i < readings.size() && !w.Expired(); ++i) {
    w.no_split = i == 1 && unsplit;
    const size_t before = w.words.size();
    Argv(w, readings[i], own, ctx, w.outer);
    if (exempt && w.words.size() > before) w.exempt.insert(before);
  }
  w.no_split = saved;
}

void InlineFunc(Walker& w, FuncDef& def, const std::string& name, const ss::CallExpr* call,
                const std::vector<Toks>& readings, Redirs own, const StmtContext& ctx) {
  TokSpan args;
  bool literal = false;
  if (readings.size() == 1) {
    args = TokSpan(readings[0]).subspan(1);
    literal = args.size() <= kMaxPositionalArgs;
    for (const Tok& t : args) literal = literal && !t.dyn && !t.unsafe && !t.procsub;
  }
  std::string key;
  if (literal) {
    for (size_t i = 0; i < args.size(); ++i) {
      if (i > 0) key.push_back('\0');
      key += args[i].s;
    }
  } else {
    key = std::string(kDynMarker);
  }
  for (const InlineFrame& f : w.stack) {
    if (f.name == name && f.key == key) return;
  }
  if (w.stack.size() >= kMaxOpenInlines || w.walks >= kMaxInlines) {
    w.Mark(kReasonAliasDefined);
    Clobber(w);
    return;
  }
  ++w.walks;
  w.stack.push_back({name, key});
  w.frames.emplace_back();
  for (const ss::Assign* a : call->assigns) {
    if (a->name != nullptr) Bind(w, a->name->value, AssignBinding(w, a));
  }
  auto saved = PushPositionals(w, literal ? args : TokSpan(), literal);
  std::vector<std::string> inherit = w.inherit;
  w.inherit = MergeEnv(w.inherit, w.env);
  ++w.hidden;
  std::vector<const ss::Redirect*> redirs(ctx.inherited.begin(), ctx.inherited.end());
  redirs.insert(redirs.end(), own.begin(), own.end());
  Apart(w, [&] {
    WalkStmt(w, def.decl->body, StmtContext{kOriginFuncBody, ctx.depth, ctx.stdin_piped, redirs});
  });
  w.inherit = std::move(inherit);
  --w.hidden;
  PopPositionals(w, std::move(saved));
  for (const std::string& local : w.frames.back().locals) Forget(w, local);
  w.frames.pop_back();
  w.stack.pop_back();
  def.walked = true;
}

bool HeadReturns(const std::vector<Toks>& readings) {
  for (const Toks& r : readings) {
    if (GetEffectHead(r).head == "return") return true;
  }
  return false;
}

void RunHead(Walker& w, const std::string& head, const ss::CallExpr* call,
             const std::vector<Toks>& readings, Redirs own, const StmtContext& ctx, bool exempt) {
  if (HeadReturns(readings) && !w.frames.empty()) w.frames.back().returned = true;
  if (!head.empty()) {
    auto it = w.defs.funcs.find(head);
    if (it != w.defs.funcs.end()) {
      std::shared_ptr<FuncDef> def = it->second;
      if (def->ok) {
        InlineFunc(w, *def, head, call, readings, own, ctx);
        return;
      }
      Clobber(w);
      exempt = false;
    }
  }
  WalkReadings(w, readings, own, ctx, exempt);
  CommandEffects(w, readings);
}

}  // namespace

void FuncDecl(Walker& w, const ss::FuncDecl* decl, int depth) {
  if (decl == nullptr || decl->name == nullptr || decl->body == nullptr) return;
  std::string name(decl->name->value);
  w.defined.insert(ProgName(name, w.opt.fold_case));
  auto def = std::make_shared<FuncDef>(FuncDef{decl, depth, w.hidden == 0 && !IsShellHook(name), false});
  auto it = w.defs.funcs.find(name);
  if (it != w.defs.funcs.end()) {
    FuncDef& old = *it->second;
    if (!old.walked) WalkFuncBody(w, old);
    old.ok = false;
    def->ok = false;
  }
  w.defs.funcs[name] = def;
  w.defs.order.push_back(def);
  if (!def->ok) WalkFuncBody(w, *def);
}

void FlushFuncs(Walker& w) {
  for (size_t i = 0; i < w.defs.order.size() && !w.Expired(); ++i) {
    std::shared_ptr<FuncDef> def = w.defs.order[i];
    if (!def->walked) WalkFuncBody(w, *def);
  }
}

bool AliasCallResolvable(TokSpan operands) {
  bool all_literal = true;
  std::vector<AliasOperand> defs = AliasOperands(operands, &all_literal);
  if (!all_literal) return false;
  for (const AliasOperand& d : defs) {
    if (!d.words) return false;
  }
  return true;
}

void AliasDefs(Walker& w, TokSpan operands) {
  bool all_literal = true;
  std::vector<AliasOperand> defs = AliasOperands(operands, &all_literal);
  for (AliasOperand& d : defs) {
    w.defined.insert(ProgName(d.name, w.opt.fold_case));
    AliasDef def;
    def.ok = all_literal && d.words.has_value() && w.hidden == 0;
    def.words = std::move(d.words);
    auto it = w.defs.aliases.find(d.name);
    if (it != w.defs.aliases.end()) {
      def.ok = false;
      it->second = std::move(def);
    } else {
      w.defs.aliases.emplace(std::move(d.name), std::move(def));
    }
  }
}

void UnsetFuncs(Walker& w, TokSpan operands) {
  bool vars_only = false;
  for (const Tok& t : operands) {
    if (t.dyn) {
      // Walking a body may define further functions: take the ones known now.
      std::vector<std::shared_ptr<FuncDef>> all;
      for (const auto& [name, def] : w.defs.funcs) all.push_back(def);
      for (const auto& def : all) UnresolveFunc(w, *def);
      return;
    }
    if (t.s == "-v") {
      vars_only = true;
      continue;
    }
    if (t.s == "-f") {
      vars_only = false;
      continue;
    }
    if (t.s.starts_with('-') || vars_only) continue;
    auto it = w.defs.funcs.find(t.s);
    if (it != w.defs.funcs.end()) {
      std::shared_ptr<FuncDef> def = it->second;
      UnresolveFunc(w, *def);
    }
  }
}

void RunReadings(Walker& w, const ss::CallExpr* call, const std::vector<Toks>& readings, Redirs own,
                 const StmtContext& ctx) {
  if (w.Expired()) return;
  const std::string head = HeadKey(readings);
  if (ProgName(head, w.opt.fold_case) == "alias") AliasDynNames(w, call);
  if (head.empty() || !w.defs.aliases.contains(head)) {
    RunHead(w, head, call, readings, own, ctx, false);
    return;
  }
  if (call->args.empty() || !BareLit(call->args[0])) {
    RunHead(w, head, call, readings, own, ctx, true);
    return;
  }
  const AliasDef& def = w.defs.aliases.find(head)->second;
  std::optional<std::vector<std::string>> expansion;
  if (def.ok) expansion = ExpandAlias(w, head);
  if (!expansion) {
    w.Mark(kReasonAliasDefined);
    RunHead(w, head, call, readings, own, ctx, false);
    Clobber(w);
    return;
  }
  std::vector<Toks> expanded;
  for (const Toks& r : readings) {
    Toks e;
    for (const std::string& s : *expansion) e.push_back(LiteralTok(s));
    e.insert(e.end(), r.begin() + 1, r.end());
    if (!e.empty()) expanded.push_back(std::move(e));
  }
  // Whether a shell expands an alias depends on its settings and on where
  // the definition stands, so both alternatives are walked and merged.
  Vars before = w.scope.vars;
  RunHead(w, head, call, readings, own, ctx, true);
  Vars first = std::move(w.scope.vars);
  w.scope.vars = std::move(before);
  if (!w.Expired()) RunHead(w, HeadKey(expanded), call, expanded, own, ctx, true);
  std::array<Vars, 2> both{std::move(first), w.scope.vars};
  w.scope.vars = MergeVars(both);
}

std::vector<std::pair<std::string, BindingPtr>> PushPositionals(Walker& w, TokSpan args, bool literal) {
  std::vector<std::pair<std::string, BindingPtr>> saved;
  static constexpr std::array<std::string_view, 10> kKeys = {"@", "1", "2", "3", "4",
                                                             "5", "6", "7", "8", "9"};
  for (std::string_view k : kKeys) {
    if (BindingPtr b = w.scope.vars.Get(k)) {
      saved.emplace_back(std::string(k), std::move(b));
      w.scope.vars.Erase(k);
    }
  }
  if (!literal) return saved;
  std::vector<std::string> texts;
  for (const Tok& t : args) texts.push_back(t.s);
  Bind(w, "@", Binding::Array(texts));
  for (size_t i = 1; i <= 9; ++i) {
    Bind(w, kKeys[i], i <= texts.size() ? Binding::Scalar(texts[i - 1]) : Binding::Unset());
  }
  return saved;
}

void PopPositionals(Walker& w, std::vector<std::pair<std::string, BindingPtr>> saved) {
  for (std::string_view k : {"@", "1", "2", "3", "4", "5", "6", "7", "8", "9"}) w.scope.vars.Erase(k);
  for (auto& [k, b] : saved) w.scope.vars.Store(k, std::move(b));
}

std::vector<std::string> MergeEnv(const std::vector<std::string>& base,
                                  const std::vector<std::string>& overriding) {
  if (overriding.empty()) return base;
  auto name_of = [](const std::string& e) { return std::string_view(e).substr(0, e.find('=')); };
  std::vector<std::string> out;
  for (const std::string& b : base) {
    bool overridden = false;
    for (const std::string& o : overriding) overridden = overridden || name_of(o) == name_of(b);
    if (!overridden) out.push_back(b);
  }
  out.insert(out.end(), overriding.begin(), overriding.end());
  return out;
}

}  // namespace tovra::shellwords
