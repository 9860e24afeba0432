#include "internal/shellwords/expand.h"

#include "internal/shellwords/token.h"
#include "internal/shellwords/walker.h"

namespace tovra::shellwords {

namespace ss = tovra::shellsyntax;

namespace {

bool IsIFSSpace(char c) { return c == ' ' || c == '\t' || c == '\n'; }

struct FieldBuilder {
  Fields fields;
  std::string cur;
  bool started = false;

  void Add(std::string_view s) {
    cur.append(s);
    started = true;
  }
  void End() {
    if (started) fields.push_back(std::move(cur));
    cur.clear();
    started = false;
  }
  // A run of blanks ends the current field; other bytes join it.
  void Split(std::string_view value) {
    size_t i = 0;
    while (i < value.size()) {
      if (IsIFSSpace(value[i])) {
        while (i < value.size() && IsIFSSpace(value[i])) ++i;
        End();
        continue;
      }
      size_t start = i;
      while (i < value.size() && !IsIFSSpace(value[i])) ++i;
      Add(value.substr(start, i - start));
    }
  }
};

std::string_view ParamName(const ss::ParamExp* pe) {
  return pe->param != nullptr ? pe->param->value : std::string_view();
}

// No flags, indirection, length, modifiers, slices or replacements; only
// the default operators, and those only without an index.
bool ParamShapeOK(const ss::ParamExp* pe) {
  if (pe == nullptr || pe->param == nullptr || pe->excl || pe->length) return false;
  if (pe->op != ss::ParamOp::kNone) {
    if (pe->op != ss::ParamOp::kDefault && pe->op != ss::ParamOp::kDefaultNull) return false;
    if (pe->index != nullptr) return false;
  }
  std::string_view name = ParamName(pe);
  return IsVarName(name) || IsPositionalKey(name);
}

bool PlainParam(const ss::ParamExp* pe) { return ParamShapeOK(pe) && pe->op == ss::ParamOp::kNone; }

// For $@ and $*: no flags, operator or index.
bool ParamFlagsClean(const ss::ParamExp* pe) {
  return pe != nullptr && pe->param != nullptr && !pe->excl && !pe->length &&
         pe->op == ss::ParamOp::kNone && pe->index == nullptr;
}

std::optional<std::string> IndexText(const ss::ParamExp* pe) {
  if (pe->index == nullptr) return std::nullopt;
  return LiteralWord(pe->index);
}

bool CanonicalDecimal(std::string_view s) {
  if (s.empty() || s.size() > 9) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool UnquotedValueExpands(std::string_view v) {
  return v.find_first_of("*?[\\") != std::string_view::npos || v.find("+(") != std::string_view::npos ||
         v.find("@(") != std::string_view::npos || v.find("!(") != std::string_view::npos;
}

// A parameter expansion directly followed by a literal starting with ":" or
// "[" ($x:h, $x[1]): zsh modifiers and subscripts.
bool ZshPostfix(const std::vector<ss::Node*>& parts) {
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i]->kind != ss::Kind::kParamExp) continue;
    const auto* lit = ss::As<ss::Lit>(parts[i + 1]);
    if (lit != nullptr && (lit->value.starts_with(':') || lit->value.starts_with('['))) return true;
  }
  return false;
}

std::optional<std::string> ScalarParam(const Walker& w, const ss::ParamExp* pe, Reading reading) {
  if (!ParamShapeOK(pe)) return std::nullopt;
  const Binding* b = Lookup(w, ParamName(pe));
  if (pe->index != nullptr) {
    std::optional<std::string> idx = IndexText(pe);
    if (!idx || !CanonicalDecimal(*idx) || b->state != BindState::kSet || !b->arr) return std::nullopt;
    long n = std::stol(*idx);
    long pos = reading == Reading::kSplit ? n : n - 1;
    if (pos < 0 || static_cast<size_t>(pos) >= b->vals.size()) return std::string();
    return b->vals[static_cast<size_t>(pos)];
  }
  if (b->arr || b->state == BindState::kUnknown) return std::nullopt;
  if (pe->op != ss::ParamOp::kNone) {
    std::string def;
    if (pe->arg != nullptr) {
      std::optional<std::string> lit = LiteralWord(pe->arg);
      if (!lit || UnquotedExpands(pe->arg)) return std::nullopt;
      def = std::move(*lit);
    }
    if (b->state == BindState::kUnset) return def;
    if (pe->op == ss::ParamOp::kDefaultNull && b->vals[0].empty()) return def;
    return b->vals[0];
  }
  if (b->state == BindState::kUnset) return std::string();
  return b->vals[0];
}

std::optional<std::string> QuotedScalar(const Walker& w, const ss::ParamExp* pe, Reading reading) {
  if (PlainParam(pe) && pe->index != nullptr) {
    std::optional<std::string> idx = IndexText(pe);
    if (idx && *idx == "*") {
      const Binding* b = Lookup(w, ParamName(pe));
      if (b->state != BindState::kSet || !b->arr) return std::nullopt;
      std::string out;
      for (size_t i = 0; i < b->vals.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += b->vals[i];
        if (out.size() > kMaxQuotedBytes) return std::nullopt;
      }
      return out;
    }
  }
  return ScalarParam(w, pe, reading);
}

std::optional<std::string> QuotedValue(const Walker& w, const ss::DblQuoted* dq, Reading reading) {
  if (ZshPostfix(dq->parts)) return std::nullopt;
  std::string out;
  for (const ss::Node* inner : dq->parts) {
    if (const auto* lit = ss::As<ss::Lit>(inner)) {
      out += UnescapeDouble(lit->value);
    } else if (const auto* pe = ss::As<ss::ParamExp>(inner)) {
      std::optional<std::string> v = QuotedScalar(w, pe, reading);
      if (!v) return std::nullopt;
      out += *v;
    } else {
      return std::nullopt;
    }
    if (out.size() > kMaxQuotedBytes) return std::nullopt;
  }
  return out;
}

std::optional<Fields> ArrayFields(const Walker& w, const std::vector<std::string>& values, bool quoted,
                                  bool all, Reading reading) {
  Fields out;
  if (quoted) {
    if (values.size() > kMaxFields) return std::nullopt;
    return values;
  }
  const size_t n = all ? values.size() : std::min<size_t>(values.size(), 1);
  for (size_t i = 0; i < n; ++i) {
    const std::string& v = values[i];
    if (w.scope.no_split || UnquotedValueExpands(v)) return std::nullopt;
    if (reading == Reading::kNoSplit) {
      if (!v.empty()) out.push_back(v);
    } else {
      FieldBuilder fb;
      fb.Split(v);
      fb.End();
      for (std::string& f : fb.fields) out.push_back(std::move(f));
    }
    if (out.size() > kMaxFields) return std::nullopt;
  }
  return out;
}

// The parameter expansion of a one-part word, and whether it is quoted.
const ss::ParamExp* SoleParam(const ss::Node* part, bool* quoted) {
  *quoted = false;
  if (const auto* pe = ss::As<ss::ParamExp>(part)) return pe;
  if (const auto* dq = ss::As<ss::DblQuoted>(part); dq != nullptr && dq->parts.size() == 1) {
    *quoted = true;
    return ss::As<ss::ParamExp>(dq->parts[0]);
  }
  return nullptr;
}

struct Claim {
  bool claimed = false;
  std::optional<Fields> fields;
};

// "$@", $@, $*, "$*".
Claim PositionalArray(const Walker& w, const ss::Node* part) {
  bool quoted = false;
  const ss::ParamExp* pe = SoleParam(part, &quoted);
  if (pe == nullptr || !ParamFlagsClean(pe)) return {};
  std::string_view name = ParamName(pe);
  if (name != "@" && name != "*") return {};
  const Binding* b = Lookup(w, "@");
  if (b->state != BindState::kSet) return {true, std::nullopt};
  if (quoted && name == "*") {
    if (w.scope.no_split) return {true, std::nullopt};
    std::string joined;
    for (size_t i = 0; i < b->vals.size(); ++i) {
      if (i > 0) joined.push_back(' ');
      joined += b->vals[i];
    }
    return {true, Fields{std::move(joined)}};
  }
  return {true, ArrayFields(w, b->vals, quoted, true, Reading::kSplit)};
}

// "${a[@]}", ${a[@]}, ${a[*]}, and a bare unquoted $a holding an array.
Claim WholeArray(const Walker& w, const ss::Node* part, Reading reading) {
  bool quoted = false;
  const ss::ParamExp* pe = SoleParam(part, &quoted);
  if (pe == nullptr || !PlainParam(pe)) return {};
  std::optional<std::string> idx;
  if (pe->index != nullptr) {
    idx = IndexText(pe);
    if (!idx) return {};
  }
  const Binding* b = Lookup(w, ParamName(pe));
  const bool at = idx && *idx == "@";
  const bool star = idx && *idx == "*" && !quoted;
  const bool bare = !pe->index && !quoted && b->arr;
  if (!at && !star && !bare) return {};
  if (b->state != BindState::kSet || !b->arr) return {true, std::nullopt};
  const bool all = reading == Reading::kNoSplit || at || star;
  return {true, ArrayFields(w, b->vals, quoted, all, reading)};
}

bool UnquotedParam(const Walker& w, FieldBuilder& fb, const ss::ParamExp* pe, Reading reading) {
  std::optional<std::string> v = ScalarParam(w, pe, reading);
  if (!v || w.scope.no_split || UnquotedValueExpands(*v)) return false;
  if (reading == Reading::kNoSplit) {
    if (!v->empty()) fb.Add(*v);
  } else {
    fb.Split(*v);
  }
  return true;
}

bool ExpandPart(const Walker& w, FieldBuilder& fb, const ss::Node* part, size_t pos, Reading reading) {
  switch (part->kind) {
    case ss::Kind::kParamExp:
      return UnquotedParam(w, fb, static_cast<const ss::ParamExp*>(part), reading);
    case ss::Kind::kSglQuoted: {
      const auto* q = static_cast<const ss::SglQuoted*>(part);
      if (q->dollar) return false;
      fb.Add(q->value);
      return true;
    }
    case ss::Kind::kLit: {
      std::string_view lit = static_cast<const ss::Lit*>(part)->value;
      if (pos == 0 && (lit.starts_with('~') || lit.starts_with('='))) return false;
      if (HasGlobOrBrace(lit)) return false;
      fb.Add(UnescapeUnquoted(lit));
      return true;
    }
    case ss::Kind::kDblQuoted: {
      std::optional<std::string> v = QuotedValue(w, static_cast<const ss::DblQuoted*>(part), reading);
      if (!v) return false;
      fb.Add(*v);
      return true;
    }
    default:
      return false;
  }
}

std::optional<std::string> ScalarPart(const Walker& w, const ss::Node* part, size_t pos, Reading reading) {
  switch (part->kind) {
    case ss::Kind::kParamExp:
      return ScalarParam(w, static_cast<const ss::ParamExp*>(part), reading);
    case ss::Kind::kSglQuoted: {
      const auto* q = static_cast<const ss::SglQuoted*>(part);
      if (q->dollar) return std::nullopt;
      return std::string(q->value);
    }
    case ss::Kind::kLit: {
      std::string_view lit = static_cast<const ss::Lit*>(part)->value;
      if (pos == 0 && (lit.starts_with('~') || lit.starts_with('='))) return std::nullopt;
      if (lit.find(":~") != std::string_view::npos) return std::nullopt;
      return UnescapeUnquoted(lit);
    }
    case ss::Kind::kDblQuoted:
      return QuotedValue(w, static_cast<const ss::DblQuoted*>(part), reading);
    default:
      return std::nullopt;
  }
}

std::optional<std::string> ScalarReading(const Walker& w, const ss::Word* word, Reading reading) {
  if (ZshPostfix(word->parts)) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < word->parts.size(); ++i) {
    std::optional<std::string> v = ScalarPart(w, word->parts[i], i, reading);
    if (!v) return std::nullopt;
    out += *v;
    if (out.size() > kMaxQuotedBytes) return std::nullopt;
  }
  return out;
}

std::optional<Fields> ArrayValues(const Walker& w, const ss::ArrayExpr* array) {
  Fields out;
  for (const ss::ArrayElem* e : array->elems) {
    if (e->index != nullptr || e->value == nullptr) return std::nullopt;
    std::optional<Fields> a = ExpandWord(w, e->value, Reading::kSplit);
    std::optional<Fields> b = ExpandWord(w, e->value, Reading::kNoSplit);
    if (!a || !b || *a != *b) return std::nullopt;
    for (std::string& f : *a) out.push_back(std::move(f));
    if (out.size() > kMaxArrayElems) return std::nullopt;
  }
  return out;
}

// Some inner expansion lists names or is "@", or has an index that is not
// a literal word or is "@": the quoted text may become several words.
bool QuotedSplits(const ss::DblQuoted* dq) {
  for (const ss::Node* inner : dq->parts) {
    const auto* pe = ss::As<ss::ParamExp>(inner);
    if (pe == nullptr) continue;
    if (pe->op == ss::ParamOp::kNamesStar || pe->op == ss::ParamOp::kNamesAt) return true;
    if (ParamName(pe) == "@") return true;
    if (pe->index != nullptr) {
      std::optional<std::string> idx = LiteralWord(pe->index);
      if (!idx || *idx == "@") return true;
    }
  }
  return false;
}

struct Tail {
  std::string text;
  bool slash = false;
  bool ok = false;
};

Tail TailOfText(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return {std::string(text), false, true};
  return {std::string(text.substr(slash + 1)), true, true};
}

Tail TailSegment(const ss::Node* part) {
  if (const auto* lit = ss::As<ss::Lit>(part)) return TailOfText(UnescapeUnquoted(lit->value));
  if (const auto* q = ss::As<ss::SglQuoted>(part)) {
    if (q->dollar) return {};
    return TailOfText(q->value);
  }
  if (const auto* dq = ss::As<ss::DblQuoted>(part)) {
    std::string seg;
    for (auto it = dq->parts.rbegin(); it != dq->parts.rend(); ++it) {
      const auto* lit = ss::As<ss::Lit>(*it);
      if (lit == nullptr) return {};
      Tail t = TailOfText(UnescapeDouble(lit->value));
      seg = t.text + seg;
      if (t.slash) return {std::move(seg), true, true};
    }
    return {std::move(seg), false, true};
  }
  return {};
}

bool DirPartSafe(const Walker& w, const ss::Node* part, size_t pos) {
  switch (part->kind) {
    case ss::Kind::kParamExp: {
      const auto* pe = static_cast<const ss::ParamExp*>(part);
      std::optional<std::string> a = ScalarParam(w, pe, Reading::kSplit);
      std::optional<std::string> b = ScalarParam(w, pe, Reading::kNoSplit);
      if (!a || !b || w.scope.no_split) return false;
      auto blank = [](const std::string& s) { return s.find_first_of(" \t\n") != std::string::npos; };
      return !blank(*a) && !blank(*b);
    }
    case ss::Kind::kSglQuoted:
      return !static_cast<const ss::SglQuoted*>(part)->dollar;
    case ss::Kind::kLit: {
      std::string_view lit = static_cast<const ss::Lit*>(part)->value;
      if (HasGlobOrBrace(lit)) return false;
      if (pos == 0 && lit.starts_with('=')) return false;
      if (pos == 0 && lit.starts_with('~')) return lit.starts_with("~/");
      return true;
    }
    case ss::Kind::kDblQuoted: {
      const auto* dq = static_cast<const ss::DblQuoted*>(part);
      return !QuotedSplits(dq) && !ZshPostfix(dq->parts);
    }
    default:
      return false;
  }
}

}  // namespace

Fields SplitFields(std::string_view value) {
  FieldBuilder fb;
  fb.Split(value);
  fb.End();
  return std::move(fb.fields);
}

std::optional<std::string> LiteralWord(const ss::Word* word) {
  if (word == nullptr) return std::nullopt;
  Tok t = WordTok(word);
  if (t.dyn || t.procsub) return std::nullopt;
  return std::move(t.s);
}

bool UnquotedExpands(const ss::Word* word) {
  if (word == nullptr) return false;
  for (size_t i = 0; i < word->parts.size(); ++i) {
    const ss::Node* p = word->parts[i];
    if (p->kind == ss::Kind::kExtGlob) return true;
    const auto* lit = ss::As<ss::Lit>(p);
    if (lit == nullptr) continue;
    if (lit->value.find_first_of("{}*?[]~\\") != std::string_view::npos) return true;
    if (i == 0 && lit->value.starts_with('=')) return true;
  }
  return false;
}

std::optional<Fields> ExpandWord(const Walker& w, const ss::Word* word, Reading reading) {
  if (word == nullptr) return std::nullopt;
  if (word->parts.size() == 1) {
    Claim c = PositionalArray(w, word->parts[0]);
    if (!c.claimed) c = WholeArray(w, word->parts[0], reading);
    if (c.claimed) return c.fields;
  }
  if (ZshPostfix(word->parts)) return std::nullopt;
  FieldBuilder fb;
  for (size_t i = 0; i < word->parts.size(); ++i) {
    if (!ExpandPart(w, fb, word->parts[i], i, reading)) return std::nullopt;
    if (fb.fields.size() > kMaxFields) return std::nullopt;
  }
  fb.End();
  if (fb.fields.size() > kMaxFields) return std::nullopt;
  return std::move(fb.fields);
}

std::optional<std::string> ScalarValue(const Walker& w, const ss::Word* word) {
  if (word == nullptr) return std::nullopt;
  std::optional<std::string> a = ScalarReading(w, word, Reading::kSplit);
  if (!a) return std::nullopt;
  std::optional<std::string> b = ScalarReading(w, word, Reading::kNoSplit);
  if (!b || *a != *b) return std::nullopt;
  return a;
}

Binding AssignBinding(const Walker& w, const ss::Assign* a) {
  if (a->append || a->index != nullptr) return {};
  if (a->array != nullptr) {
    std::optional<Fields> vals = ArrayValues(w, a->array);
    return vals ? Binding::Array(std::move(*vals)) : Binding{};
  }
  if (a->value == nullptr) return Binding::Scalar("");
  std::optional<std::string> v = ScalarValue(w, a->value);
  return v ? Binding::Scalar(std::move(*v)) : Binding{};
}

std::string LiteralBase(const Walker& w, const ss::Word* word) {
  if (word == nullptr || word->parts.empty()) return "";
  std::string base;
  bool slash = false;
  for (auto it = word->parts.rbegin(); it != word->parts.rend(); ++it) {
    Tail t = TailSegment(*it);
    if (!t.ok) return "";
    base = t.text + base;
    if (t.slash) {
      slash = true;
      break;
    }
  }
  if (!slash || base.empty() || HasGlobOrBrace(base) ||
      base.find_first_of("{}") != std::string::npos || ZshPostfix(word->parts)) {
    return "";
  }
  for (size_t i = 0; i < word->parts.size(); ++i) {
    if (!DirPartSafe(w, word->parts[i], i)) return "";
  }
  return base;
}

}  // namespace tovra::shellwords
