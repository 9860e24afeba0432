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

// Drops the first word of a present, non-empty list.
std::optional<Toks> DropFirst(std::optional<Toks> r) {
  if (r && !r->empty()) r->erase(r->begin());
  return r;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

ScanResult ScanOptions(TokSpan words, const NameSet& value_flags, char cluster_letter) {
  size_t i = 0;
  while (i < words.size()) {
    const Tok& w = words[i];
    if (w.dyn) break;
    const std::string& s = w.s;
    if (s == "--") return {From(words, i + 1), std::nullopt, true};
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
  return {From(words, i), std::nullopt, false};
}

std::optional<Toks> SkipFlags(TokSpan words, const NameSet& value_flags) {
  return ScanOptions(words, value_flags).rest;
}

std::optional<Toks> SkipAssigns(TokSpan words) {
  size_t i = 0;
  while (i < words.size()) {
    const Tok& w = words[i];
    if (w.dyn) break;
    size_t eq = w.s.find('=');
    if (eq == std::string::npos || eq == 0 || w.s.starts_with('-')) break;
    ++i;
  }
  if (i >= words.size()) return std::nullopt;
  return From(words, i);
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
  const NameSet& flags = GetTables().sudo_value_flags;
  std::optional<Toks> current = Toks(words.begin(), words.end());
  while (true) {
    size_t before = current ? current->size() : 0;
    ScanResult scan = ScanOptions(current ? TokSpan(*current) : TokSpan(), flags);
    if (scan.double_dash) return scan.rest;
    std::optional<Toks> next;
    if (scan.rest) {
      size_t k = 0;
      while (k < scan.rest->size()) {
        std::optional<NamedAssignment> a = NamedAssign((*scan.rest)[k]);
        if (!a) break;
        if (on_assign) on_assign(a->name, a->value);
        ++k;
      }
      next = From(*scan.rest, k);
    }
    size_t after = next ? next->size() : 0;
    if (after == before) return next;
    current = std::move(next);
  }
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

Stripped FlagsOnly(TokSpan words, const NameSet& value_flags) {
  return {SkipFlags(words, value_flags), true};
}

Stripped FlagsThenPositional(TokSpan words, const NameSet& value_flags) {
  return {DropFirst(SkipFlags(words, value_flags)), true};
}

Stripped SubcommandInjector(TokSpan words, std::string_view subcommand) {
  if (words.empty() || words[0].s != subcommand) return {std::nullopt, false};
  TokSpan after = words.subspan(1);
  DoubleDash dd = AfterDoubleDash(after);
  if (dd.found) return {std::move(dd.rest), true};
  return {SkipFlags(after, GetTables().injector_value_flags), true};
}

Stripped StripSudo(TokSpan words) { return {SudoOperands(words), true}; }

Stripped StripEnv(TokSpan words) {
  for (size_t i = 0; i < words.size() && Known(words[i]) && words[i].s.starts_with('-'); ++i) {
    const std::string& s = words[i].s;
    if (s == "--split-string" && i + 1 < words.size()) return {SplitString(words[i + 1]), true};
    if (s.starts_with("--split-string=")) {
      return {SplitString(LiteralTok(s.substr(sizeof("--split-string=") - 1))), true};
    }
  }
  ScanResult scan = ScanOptions(words, GetTables().env_value_flags, 'S');
  if (scan.value) return {SplitString(*scan.value), true};
  if (!scan.rest) return {std::nullopt, true};
  return {SkipAssigns(*scan.rest), true};
}

Stripped StripArch(TokSpan words) {
  size_t i = 0;
  while (i < words.size()) {
    const Tok& w = words[i];
    if (w.dyn || !w.s.starts_with('-')) return {From(words, i), true};
    if (w.s == "-arch" || w.s == "-e" || w.s == "-d") ++i;
    ++i;
  }
  return {std::nullopt, true};
}

Stripped StripBusybox(TokSpan words) {
  if (!words.empty() && Known(words[0]) && words[0].s.starts_with('-')) {
    return {std::nullopt, false};
  }
  return {Toks(words.begin(), words.end()), !words.empty()};
}

Stripped StripCommand(TokSpan words) {
  for (const Tok& w : words) {
    if (!w.s.starts_with('-')) break;
    if (w.s == "-v" || w.s == "-V") return {std::nullopt, false};
  }
  return {SkipFlags(words, GetTables().none), true};
}

Stripped StripTaskset(TokSpan words) {
  std::optional<Toks> r = SkipFlags(words, GetTables().taskset_value_flags);
  for (const Tok& w : words) {
    if (w.s == "-c" || w.s == "--cpu-list") return {std::move(r), true};
  }
  return {DropFirst(std::move(r)), true};
}

Stripped StripVaultExec(TokSpan words) {
  if (words.empty() || words[0].s != "exec") return {std::nullopt, false};
  TokSpan after = words.subspan(1);
  DoubleDash dd = AfterDoubleDash(after);
  if (dd.found) return {std::move(dd.rest), true};
  return {DropFirst(SkipFlags(after, GetTables().injector_value_flags)), true};
}

Stripped StripChamber(TokSpan words) {
  if (words.empty() || words[0].s != "exec") return {std::nullopt, false};
  DoubleDash dd = AfterDoubleDash(words.subspan(1));
  if (dd.found) return {std::move(dd.rest), true};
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
