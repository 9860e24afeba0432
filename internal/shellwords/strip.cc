#include "internal/shellwords/strip.h"

#include "internal/shellwords/scope.h"
#include "internal/textfmt/ascii.h"

#include <cctype>

namespace tovra::shellwords {

namespace {

Toks From(TokSpan words, size_t i) {
  return i >= words.size() ? Toks{} : Toks(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
}

bool Known(const Tok& t) { return !t.dyn; }

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

namespace {

// ScanOptions by position: rest is the index where the remaining words begin
// (words.size() for an empty list), nullopt for no list at all.
struct ScanAt {
  std::optional<size_t> rest;
  std::optional<Tok> value;
  bool double_dash = false;
};

ScanAt ScanIndex(TokSpan words, const NameSet& value_flags, char cluster_letter = 0) {
  size_t i = 0;
  while (i < words.size()) {
    const Tok& w = words[i];
    if (w.dyn) break;
    const std::string& s = w.s;
    if (s == "--") return {i + 1, std::nullopt, true};
    if (!s.starts_with('-') || s == "-") break;
    if (s.starts_with("--")) {
      if (s.find('=') == std::string::npos && value_flags.Has(s)) ++i;
      ++i;
      continue;
    }
    for (size_t k = 1; k < s.size(); ++k) {
      char c = s[k];
      if (cluster_letter != 0 && c == cluster_letter) {
        std::optional<Tok> value;
        if (k + 1 < s.size()) {
          value = LiteralTok(s.substr(k + 1));
        } else if (i + 1 < words.size()) {
          value = words[i + 1];
        } else {
          return {std::nullopt, std::nullopt, false};
        }
        return {std::nullopt, std::move(value), false};
      }
      const char flag[2] = {'-', c};
      if (value_flags.Has(std::string_view(flag, 2))) {
        if (k + 1 == s.size()) ++i;
        break;
      }
    }
    ++i;
  }
  if (i >= words.size()) return {std::nullopt, std::nullopt, false};
  return {i, std::nullopt, false};
}

std::optional<size_t> SkipFlagsAt(TokSpan words, const NameSet& value_flags) {
  return ScanIndex(words, value_flags).rest;
}

// The index after the NAME=value words from `from` on; nullopt when none remain.
std::optional<size_t> SkipAssignsAt(TokSpan words, size_t from) {
  size_t i = from;
  while (i < words.size()) {
    const Tok& w = words[i];
    if (w.dyn) break;
    size_t eq = w.s.find('=');
    if (eq == std::string::npos || eq == 0 || w.s.starts_with('-')) break;
    ++i;
  }
  if (i >= words.size()) return std::nullopt;
  return i;
}

// A present, non-empty list without its first word.
std::optional<size_t> DropFirstAt(std::optional<size_t> r, size_t size) {
  if (r && *r < size) return *r + 1;
  return r;
}

std::optional<size_t> Shifted(std::optional<size_t> r, size_t by) {
  if (r) return *r + by;
  return r;
}

std::optional<size_t> SudoOperandsAt(TokSpan words, const AssignCallback& on_assign) {
  const NameSet& flags = GetTables().sudo_value_flags;
  const size_t n = words.size();
  std::optional<size_t> current = 0;
  while (true) {
    const size_t before = current ? n - *current : 0;
    const size_t at = current ? *current : n;
    ScanAt scan = ScanIndex(words.subspan(at), flags);
    if (scan.double_dash) return Shifted(scan.rest, at);
    std::optional<size_t> next;
    if (scan.rest) {
      size_t k = at + *scan.rest;
      while (k < n) {
        std::optional<NamedAssignment> a = NamedAssign(words[k]);
        if (!a) break;
        if (on_assign) on_assign(a->name, a->value);
        ++k;
      }
      next = k;
    }
    const size_t after = next ? n - *next : 0;
    if (after == before) return next;
    current = next;
  }
}

std::optional<size_t> AfterDoubleDashAt(TokSpan words, bool* found) {
  for (size_t i = 0; i < words.size(); ++i) {
    if (Known(words[i]) && words[i].s == "--") {
      *found = true;
      return i + 1;
    }
  }
  *found = false;
  return std::nullopt;
}

Stripped Tail(std::optional<size_t> at) {
  Stripped s;
  s.tail = at;
  s.handled = true;
  return s;
}

}  // namespace

ScanResult ScanOptions(TokSpan words, const NameSet& value_flags, char cluster_letter) {
  ScanAt a = ScanIndex(words, value_flags, cluster_letter);
  std::optional<Toks> rest;
  if (a.rest) rest = From(words, *a.rest);
  return {std::move(rest), std::move(a.value), a.double_dash};
}

std::optional<Toks> SkipFlags(TokSpan words, const NameSet& value_flags) {
  return ScanOptions(words, value_flags).rest;
}

std::optional<Toks> SkipAssigns(TokSpan words) {
  std::optional<size_t> at = SkipAssignsAt(words, 0);
  if (!at) return std::nullopt;
  return From(words, *at);
}

std::optional<NamedAssignment> NamedAssign(const Tok& word) {
  if (word.dyn) return std::nullopt;
  size_t eq = word.s.find('=');
  if (eq == std::string::npos) return std::nullopt;
  std::string name = word.s.substr(0, eq);
  if (!IsVarName(name)) return std::nullopt;
  return NamedAssignment{std::move(name), word.s.substr(eq + 1)};
}

std::optional<Toks> SudoOperands(TokSpan words, const AssignCallback& on_assign) {
  std::optional<size_t> at = SudoOperandsAt(words, on_assign);
  if (!at) return std::nullopt;
  return From(words, *at);
}

void ScanSudoAssignments(TokSpan words, const AssignCallback& on_assign) { (void)SudoOperandsAt(words, on_assign); }

std::optional<Toks> WordsOf(const Stripped& s, TokSpan words) {
  if (s.tail) return From(words, *s.tail);
  return s.words;
}

DoubleDash AfterDoubleDash(TokSpan words) {
  for (size_t i = 0; i < words.size(); ++i) {
    if (Known(words[i]) && words[i].s == "--") return {From(words, i + 1), true};
  }
  return {std::nullopt, false};
}

std::optional<Toks> SplitString(const Tok& word) {
  if (word.dyn) return Toks{word};
  Toks out;
  const std::string& s = word.s;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) {
      Tok t = LiteralTok(s.substr(start, i - start));
      t.unsafe = HasGlobOrBrace(t.s) || t.s.starts_with('$');
      out.push_back(std::move(t));
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

Stripped FlagsOnly(TokSpan words, const NameSet& value_flags) { return Tail(SkipFlagsAt(words, value_flags)); }

Stripped FlagsThenPositional(TokSpan words, const NameSet& value_flags) {
  return Tail(DropFirstAt(SkipFlagsAt(words, value_flags), words.size()));
}

Stripped SubcommandInjector(TokSpan words, std::string_view subcommand) {
  if (words.empty() || words[0].s != subcommand) return {std::nullopt, false};
  TokSpan after = words.subspan(1);
  bool found = false;
  std::optional<size_t> dd = AfterDoubleDashAt(after, &found);
  if (found) return Tail(Shifted(dd, 1));
  return Tail(Shifted(SkipFlagsAt(after, GetTables().injector_value_flags), 1));
}

Stripped StripSudo(TokSpan words) { return Tail(SudoOperandsAt(words, {})); }

Stripped StripEnv(TokSpan words) {
  for (size_t i = 0; i < words.size() && Known(words[i]) && words[i].s.starts_with('-'); ++i) {
    const std::string& s = words[i].s;
    if (s == "--split-string" && i + 1 < words.size()) return {SplitString(words[i + 1]), true};
    if (s.starts_with("--split-string=")) {
      return {SplitString(LiteralTok(s.substr(sizeof("--split-string=") - 1))), true};
    }
  }
  ScanAt scan = ScanIndex(words, GetTables().env_value_flags, 'S');
  if (scan.value) return {SplitString(*scan.value), true};
  if (!scan.rest) return {std::nullopt, true};
  return Tail(SkipAssignsAt(words, *scan.rest));
}

Stripped StripArch(TokSpan words) {
  size_t i = 0;
  while (i < words.size()) {
    const Tok& w = words[i];
    if (w.dyn || !w.s.starts_with('-')) return Tail(i);
    if (w.s == "-arch" || w.s == "-e" || w.s == "-d") ++i;
    ++i;
  }
  return {std::nullopt, true};
}

Stripped StripBusybox(TokSpan words) {
  if (!words.empty() && Known(words[0]) && words[0].s.starts_with('-')) {
    return {std::nullopt, false};
  }
  Stripped s = Tail(0);
  s.handled = !words.empty();
  return s;
}

Stripped StripCommand(TokSpan words) {
  for (const Tok& w : words) {
    if (!w.s.starts_with('-')) break;
    if (w.s == "-v" || w.s == "-V") return {std::nullopt, false};
  }
  return Tail(SkipFlagsAt(words, GetTables().none));
}

Stripped StripTaskset(TokSpan words) {
  std::optional<size_t> r = SkipFlagsAt(words, GetTables().taskset_value_flags);
  for (const Tok& w : words) {
    if (w.s == "-c" || w.s == "--cpu-list") return Tail(r);
  }
  return Tail(DropFirstAt(r, words.size()));
}

Stripped StripVaultExec(TokSpan words) {
  if (words.empty() || words[0].s != "exec") return {std::nullopt, false};
  TokSpan after = words.subspan(1);
  bool found = false;
  std::optional<size_t> dd = AfterDoubleDashAt(after, &found);
  if (found) return Tail(Shifted(dd, 1));
  return Tail(Shifted(DropFirstAt(SkipFlagsAt(after, GetTables().injector_value_flags), after.size()), 1));
}

Stripped StripChamber(TokSpan words) {
  if (words.empty() || words[0].s != "exec") return {std::nullopt, false};
  bool found = false;
  std::optional<size_t> dd = AfterDoubleDashAt(words.subspan(1), &found);
  if (found) return Tail(Shifted(dd, 1));
  return {std::nullopt, true};
}

Stripped StripSops(TokSpan words) {
  if (words.size() < 3 || words[0].s != "exec-env") return {std::nullopt, false};
  return {SplitString(words[2]), true};
}

Stripped StripWrapper(std::string_view name, TokSpan words) {
  const Tables& t = GetTables();
  const WrapperRow* row = t.Wrapper(name);
  if (row == nullptr) return {std::nullopt, false};
  const NameSet& flags = row->value_flags;
  switch (row->kind) {
    case StripKind::kSudo: return StripSudo(words);
    case StripKind::kEnv: return StripEnv(words);
    case StripKind::kArch: return StripArch(words);
    case StripKind::kBusybox: return StripBusybox(words);
    case StripKind::kCommand: return StripCommand(words);
    case StripKind::kTaskset: return StripTaskset(words);
    case StripKind::kVaultExec: return StripVaultExec(words);
    case StripKind::kChamber: return StripChamber(words);
    case StripKind::kSops: return StripSops(words);
    case StripKind::kFlagsOnly: return FlagsOnly(words, flags);
    case StripKind::kFlagsThenPositional: return FlagsThenPositional(words, flags);
    case StripKind::kSubcommandInjector: return SubcommandInjector(words, row->subcommand);
  }
  return {std::nullopt, false};
}

bool ShortClusterHas(std::string_view word, std::string_view letters) {
  if (!word.starts_with('-') || word.starts_with("--") || word.size() <= 1) return false;
  return word.substr(1).find_first_of(letters) != std::string_view::npos;
}

bool IsInlineFlag(std::string_view interpreter, std::string_view word) {
  const InterpreterRow* row = GetTables().Interpreter(interpreter);
  if (row == nullptr) return false;
  std::string folded = row->fold_lower ? textfmt::LowerASCII(word) : std::string(word);
  if (row->inline_flags.Has(folded)) return true;
  for (std::string_view p : row->inline_prefixes) {
    if (folded.starts_with(p)) return true;
  }
  return !row->inline_cluster_letters.empty() && ShortClusterHas(word, row->inline_cluster_letters);
}

bool InterpreterFlagTakesArg(std::string_view interpreter, std::string_view word) {
  const InterpreterRow* row = GetTables().Interpreter(interpreter);
  if (row == nullptr) return false;
  return row->takes_arg.Has(row->fold_lower ? textfmt::LowerASCII(word) : std::string(word));
}

}  // namespace tovra::shellwords
