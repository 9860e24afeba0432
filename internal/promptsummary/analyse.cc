#include "internal/promptsummary/analyse.h"

#include <algorithm>
#include <tuple>

#include "internal/promptsummary/field.h"
#include "internal/textfmt/fold.h"
#include "internal/textfmt/utf8.h"

namespace tovra::promptsummary {
namespace {

int OriginIndex(std::string_view o) {
  if (o == shellwords::kOriginSubst) return 1;
  if (o == shellwords::kOriginDashC) return 2;
  if (o == shellwords::kOriginHeredocShell) return 3;
  if (o == shellwords::kOriginEvalLiteral) return 4;
  if (o == shellwords::kOriginForwarded) return 5;
  return 0;
}

bool IsVarName(std::string_view n) {
  if (n.empty()) return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    const char c = n[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// The variable name of a word that only expands one variable.
std::optional<std::pair<std::string, bool>> ParamWord(std::string_view w) {
  bool quoted = false;
  if (w.size() >= 2 && w.front() == '"' && w.back() == '"') {
    w = w.substr(1, w.size() - 2);
    quoted = true;
  }
  if (!w.starts_with("$")) return std::nullopt;
  std::string_view name;
  if (w.starts_with("${")) {
    if (!w.ends_with("}") || w.size() < 3) return std::nullopt;
    name = w.substr(2, w.size() - 3);
  } else {
    name = w.substr(1);
  }
  if (!IsVarName(name)) return std::nullopt;
  return std::pair{std::string(name), quoted};
}

bool Rebinds(std::string_view tok, const std::string& name) {
  const std::string u = Unquote(tok);
  if (u == name) return true;
  if (u.find(name + "=") != std::string::npos || u.find(name + "+=") != std::string::npos ||
      u.find(name + "[") != std::string::npos)
    return true;
  if (u.starts_with("-") && u.ends_with(name) && u.size() > name.size()) return true;
  const std::string open = "${" + name;
  for (auto p = tok.find(open); p != std::string_view::npos; p = tok.find(open, p + 1)) {
    const auto after = p + open.size();
    if (after < tok.size() && tok[after] != '}') return true;
  }
  return false;
}

std::optional<std::string> LiteralValue(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::string_view v;
  if (t.front() == '"') {
    if (t.size() < 2 || t.back() != '"') return std::nullopt;
    v = t.substr(1, t.size() - 2);
    if (v.find_first_of("\"$`\\") != std::string_view::npos) return std::nullopt;
  } else if (t.front() == '\'') {
    if (t.size() < 2 || t.back() != '\'') return std::nullopt;
    v = t.substr(1, t.size() - 2);
    if (v.find('\'') != std::string_view::npos) return std::nullopt;
  } else {
    if (t.find_first_of(std::string_view("'\"$`\\*?[]{}~<>|&;()!# \t")) != std::string_view::npos) return std::nullopt;
    if (t.front() == '=') return std::nullopt;
    v = t;
  }
  if (v.empty() || v.back() == '/') return std::nullopt;
  for (char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127) return std::nullopt;
  }
  if (!textfmt::ValidUTF8(v)) return std::nullopt;
  return std::string(v);
}

bool SingleReading(std::string_view v, bool quoted) {
  if (quoted) return true;
  if (v.find_first_of(" \t\n*?[]{}") != std::string_view::npos) return false;
  return !(v.starts_with("~") || v.starts_with("="));
}

}  // namespace

shellwords::Result AnalyseShell(std::string_view command) {
  shellwords::Options o;
  o.fold_case = true;
  // The analysis keeps its own deadline on this thread; the prompt never
  // waits on a second thread for it.
  o.on_calling_thread = true;
  return shellwords::Parse(command, o);
}

WordsAnalysis AnalyseWords(const shellwords::Result& r) {
  WordsAnalysis a;
  a.opaque = r.opaque;
  std::set<std::tuple<int, std::int64_t, std::int64_t, std::int64_t>> seen;
  for (const auto& w : r.words) {
    const bool dyn = std::ranges::find(w.argv, std::string(kDynArg)) != w.argv.end();
    if (dyn && !w.prog.empty() && w.prog != kDynArg &&
        std::ranges::find(a.dyn_arg_progs, w.prog) == a.dyn_arg_progs.end())
      a.dyn_arg_progs.push_back(w.prog);
    if (w.origin == shellwords::kOriginTop || w.origin == shellwords::kOriginPipeRhs) {
      a.top.insert(w.prog);
      continue;
    }
    a.nested = true;
    if (w.origin == shellwords::kOriginFuncBody) continue;
    if (w.pipe <= 0) {
      ++a.extra_commands;
    } else if (seen.emplace(OriginIndex(w.origin), w.depth, w.pipe, w.stage).second) {
      ++a.extra_commands;
    }
  }
  return a;
}

bool WordDynamic(std::string_view w) {
  bool single = false;
  for (std::size_t i = 0; i < w.size(); ++i) {
    const char c = w[i];
    if (single) {
      if (c == '\'') single = false;
      continue;
    }
    if (c == '\\') {
      ++i;
    } else if (c == '\'') {
      single = true;
    } else if (c == '$' || c == '`') {
      return true;
    }
  }
  return false;
}

std::string FoldBase(std::string_view value) {
  const auto slash = value.rfind('/');
  if (slash != std::string_view::npos && slash + 1 < value.size()) value = value.substr(slash + 1);
  std::string out = textfmt::LowerUnicode(value);
  if (out.size() >= 4 && out.ends_with(".exe")) out.resize(out.size() - 4);
  return out;
}

std::optional<std::pair<std::string, std::string>> LiteralProgram(std::string_view command, std::string_view word,
                                                                  std::int64_t start, const std::set<std::string>& top,
                                                                  const std::vector<SimpleCmd>& cmds) {
  const auto pw = ParamWord(word);
  if (!pw) return std::nullopt;
  const auto& [name, quoted] = *pw;
  const SimpleCmd* owner = nullptr;
  std::string assignment;
  for (const auto& c : cmds) {
    for (const auto& t : c.toks) {
      if (IsAssignment(t) && t.starts_with(name + "=")) {
        if (owner) return std::nullopt;
        owner = &c;
        assignment = t;
      } else if (Rebinds(t, name)) {
        return std::nullopt;
      }
    }
  }
  if (!owner) return std::nullopt;
  if (owner->end > start || owner->after_pipe || owner->before_pipe) return std::nullopt;
  if (!std::ranges::all_of(owner->toks, [](const std::string& t) { return IsAssignment(t); })) return std::nullopt;
  const auto end = static_cast<std::size_t>(owner->end);
  if (end < command.size()) {
    const std::string_view rest = command.substr(end);
    const bool ok = rest.starts_with("\n") || rest.starts_with("&&") || rest.starts_with("||") ||
                    rest.starts_with(";");
    if (!ok) return std::nullopt;
  }
  const auto value = LiteralValue(std::string_view(assignment).substr(name.size() + 1));
  if (!value || !SingleReading(*value, quoted)) return std::nullopt;
  if (!top.contains(FoldBase(*value))) return std::nullopt;
  return std::pair{name, *value};
}

std::string ShortProgram(std::string_view path, std::int64_t max) {
  if (static_cast<std::int64_t>(CountRunes(path)) <= max || path.find('/') == std::string_view::npos)
    return std::string(path);
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const auto slash = path.find('/', from);
    parts.push_back(path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  std::string head;
  std::size_t rest_from = 1;
  if (parts[0].empty() && parts.size() > 2) {
    head = "/" + std::string(parts[1]);
    rest_from = 2;
  } else {
    head = std::string(parts[0]);
  }
  const std::size_t remaining = parts.size() - rest_from;
  for (std::size_t n = remaining >= 1 ? remaining - 1 : 0; n >= 1; --n) {
    std::string cand = head + "/\u2026/";
    for (std::size_t i = parts.size() - n; i < parts.size(); ++i) {
      if (i > parts.size() - n) cand += "/";
      cand += parts[i];
    }
    if (static_cast<std::int64_t>(CountRunes(cand)) <= max) return cand;
  }
  return "\u2026/" + std::string(parts.back());
}

}  // namespace tovra::promptsummary
