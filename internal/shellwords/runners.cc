#include "internal/shellwords/runners.h"

#include "internal/shellwords/nested.h"
#include "internal/shellwords/tables.h"
#include "internal/textfmt/ascii.h"
#include "internal/textfmt/space.h"

namespace tovra::shellwords {

namespace ss = tovra::shellsyntax;

namespace {

bool First(TokSpan args, std::initializer_list<std::string_view> names) {
  if (args.empty() || args[0].dyn) return false;
  for (std::string_view n : names) {
    if (args[0].s == n) return true;
  }
  return false;
}

TokSpan After(TokSpan args, size_t n) { return n >= args.size() ? TokSpan() : args.subspan(n); }

void ForwardRest(Walker& w, const std::optional<Toks>& rest, int depth) {
  if (rest) Forward(w, *rest, depth);
}

std::optional<Tok> FlagValue(TokSpan args, std::initializer_list<std::string_view> names) {
  for (size_t i = 0; i < args.size(); ++i) {
    for (std::string_view n : names) {
      if (args[i].s == n && i + 1 < args.size()) return args[i + 1];
      if (!args[i].dyn && args[i].s.size() > n.size() && args[i].s.starts_with(n) &&
          args[i].s[n.size()] == '=') {
        return LiteralTok(args[i].s.substr(n.size() + 1));
      }
    }
  }
  return std::nullopt;
}

std::optional<Toks> AfterKnownDoubleDash(TokSpan args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (!args[i].dyn && args[i].s == "--") return Toks(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  }
  return std::nullopt;
}

void Npx(Walker& w, TokSpan args, int depth) {
  if (std::optional<Tok> v = FlagValue(args, {"-c", "--call"})) {
    ForwardString(w, TokSpan(&*v, 1), depth);
    return;
  }
  if (std::optional<Toks> rest = AfterKnownDoubleDash(args)) {
    Forward(w, *rest, depth);
    return;
  }
  ForwardRest(w, SkipFlags(args, GetTables().npx_value_flags), depth);
}

void MiseExec(Walker& w, TokSpan args, int depth) {
  if (std::optional<Tok> v = FlagValue(args, {"-c", "--command"})) {
    ForwardString(w, TokSpan(&*v, 1), depth);
    return;
  }
  if (std::optional<Toks> rest = AfterKnownDoubleDash(args)) Forward(w, *rest, depth);
}

void Tmux(Walker& w, TokSpan args, int depth) {
  size_t i = 0;
  while (i < args.size() && !args[i].dyn && args[i].s.starts_with('-')) {
    const std::string& s = args[i].s;
    if (s == "-L" || s == "-S" || s == "-T" || s == "-f") {
      i += 2;
      continue;
    }
    if (s == "-c") {
      if (i + 1 < args.size()) ForwardString(w, args.subspan(i + 1, 1), depth);
      return;
    }
    ++i;
  }
  if (i >= args.size() || args[i].dyn || !GetTables().tmux_commands.Has(args[i].s)) return;
  std::optional<Toks> rest = SkipFlags(After(args, i + 1), GetTables().tmux_command_value_flags);
  if (rest) ForwardString(w, *rest, depth);
}

void Screen(Walker& w, TokSpan args, int depth) {
  for (const Tok& t : args) {
    const std::string& s = t.s;
    if (s == "-R" || s == "-h" || s == "-r" || s == "-v" || s == "-x" || s == "-ls" || s == "-list" ||
        s == "-wipe" || s == "--help") {
      return;
    }
    if (s == "-X") {
      w.Mark(kReasonExecForwarder);
      return;
    }
  }
  ForwardRest(w, SkipFlags(args, GetTables().screen_value_flags), depth);
}

std::optional<Toks> XcrunRest(TokSpan args) {
  size_t i = 0;
  while (i < args.size()) {
    const Tok& t = args[i];
    if (t.dyn || !t.s.starts_with('-')) return Toks(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    const std::string& s = t.s;
    if (s == "-sdk" || s == "--sdk" || s == "-toolchain" || s == "--toolchain" || s == "--log") {
      i += 2;
      continue;
    }
    if (s == "-f" || s == "--find" || s == "-h" || s == "--help" || s == "--version" || s == "-k" ||
        s == "--kill-cache" || s.starts_with("--show-")) {
      return std::nullopt;
    }
    ++i;
  }
  return std::nullopt;
}

void At(Walker& w, TokSpan args, Redirs own, const StmtContext& ctx) {
  for (const Tok& t : args) {
    const std::string& s = t.s;
    if (s.starts_with("-f") || s == "-l" || s == "-r" || s == "-d" || s == "-c" || s == "-V") return;
  }
  StdinCode(w, own, ctx, true);
}

void EnvOption(Walker& w, TokSpan args, size_t i) {
  const std::string& s = args[i].s;
  if (s == "-i" || s == "-" || s == "--ignore-environment") {
    w.env.clear();
  } else if ((s == "-u" || s == "--unset") && i + 1 < args.size() && !args[i + 1].dyn) {
    w.UnsetEnv(args[i + 1].s);
  } else if (s.starts_with("--unset=")) {
    w.UnsetEnv(std::string_view(s).substr(8));
  }
}

void GitConfigValue(Walker& w, int depth, const Tok& value) {
  if (value.dyn) return;
  size_t eq = value.s.find('=');
  if (eq == std::string::npos || !IsGitCmdKey(std::string_view(value.s).substr(0, eq))) return;
  std::string_view cmd = textfmt::TrimSpaceASCII(std::string_view(value.s).substr(eq + 1));
  if (cmd.starts_with('!')) cmd.remove_prefix(1);
  if (!cmd.empty()) Nested(w, cmd, kOriginForwarded, depth);
}

size_t SkipSedSpace(std::string_view s, size_t p) {
  while (p < s.size() && std::string_view(" \t\n;{}!").find(s[p]) != std::string_view::npos) ++p;
  return p;
}

// Past a delimited pattern starting after its opening delimiter; the
// position after the closing one, or the end.
size_t SkipDelimited(std::string_view s, size_t p, char delim) {
  while (p < s.size() && s[p] != delim) p += s[p] == '\\' ? 2 : 1;
  return std::min(p + 1, s.size());
}

size_t SkipSedAddress(std::string_view s, size_t p) {
  while (p < s.size()) {
    char c = s[p];
    if (c == ' ' || c == '$' || c == '+' || c == ',' || c == '~' || (c >= '0' && c <= '9')) {
      ++p;
      continue;
    }
    char delim = 0;
    if (c == '/') {
      delim = '/';
      ++p;
    } else if (c == '\\') {
      if (p + 1 >= s.size()) return s.size();
      delim = s[p + 1];
      p += 2;
    } else {
      break;
    }
    p = SkipDelimited(s, p, delim);
    while (p < s.size() && (s[p] == 'I' || s[p] == 'M')) ++p;
  }
  return p;
}

struct SedSubst {
  size_t end;
  std::string_view flags;
};

SedSubst SedSubstAt(std::string_view s, size_t p) {
  if (p + 1 >= s.size()) return {s.size(), {}};
  const char delim = s[p + 1];
  size_t i = SkipDelimited(s, p + 2, delim);
  i = SkipDelimited(s, i, delim);
  size_t start = i;
  while (i < s.size() && std::string_view(";\n}w ").find(s[i]) == std::string_view::npos) ++i;
  return {i, s.substr(start, i - start)};
}

}  // namespace

void Runner(Walker& w, std::string_view prog, TokSpan args, Redirs own, const StmtContext& ctx) {
  const Tables& t = GetTables();
  const int depth = ctx.depth;
  if (prog == "uv") {
    if (First(args, {"run"})) {
      ForwardRest(w, SkipFlags(After(args, 1), t.uv_value_flags), depth);
    } else if (First(args, {"tool"}) && args.size() > 1 && args[1].s == "run") {
      ForwardRest(w, SkipFlags(After(args, 2), t.uv_value_flags), depth);
    }
  } else if (prog == "uvx") {
    ForwardRest(w, SkipFlags(args, t.uv_value_flags), depth);
  } else if (prog == "mise" || prog == "rtx") {
    if (First(args, {"exec", "x"})) MiseExec(w, After(args, 1), depth);
  } else if (prog == "asdf" || prog == "bundle" || prog == "bundler") {
    if (First(args, {"exec"})) ForwardRest(w, SkipFlags(After(args, 1), t.none), depth);
  } else if (prog == "npm" || prog == "pnpm" || prog == "yarn") {
    if (First(args, {"exec", "x", "dlx"})) Npx(w, After(args, 1), depth);
  } else if (prog == "npx" || prog == "bunx" || prog == "pnpx") {
    Npx(w, args, depth);
  } else if (prog == "conda" || prog == "mamba" || prog == "micromamba" || prog == "pixi" ||
             prog == "pdm" || prog == "rye" || prog == "hatch" || prog == "pipenv" || prog == "poetry") {
    if (First(args, {"run"})) ForwardRest(w, SkipFlags(After(args, 1), t.env_runner_value_flags), depth);
  } else if (prog == "direnv") {
    if (First(args, {"exec"}) && args.size() >= 3) Forward(w, After(args, 2), depth);
  } else if (prog == "at" || prog == "batch") {
    At(w, args, own, ctx);
  } else if (prog == "nix") {
    if (First(args, {"develop", "shell"})) {
      for (size_t i = 1; i < args.size(); ++i) {
        if (args[i].s == "-c" || args[i].s == "--command") {
          Forward(w, After(args, i + 1), depth);
          break;
        }
      }
    }
  } else if (prog == "nix-shell") {
    if (std::optional<Tok> v = FlagValue(args, {"--run", "--command"})) ForwardString(w, TokSpan(&*v, 1), depth);
  } else if (prog == "tmux") {
    Tmux(w, args, depth);
  } else if (prog == "xcrun") {
    ForwardRest(w, XcrunRest(args), depth);
  } else if (prog == "screen") {
    Screen(w, args, depth);
  } else if (prog == "crontab") {
    for (const Tok& a : args) {
      if (!a.dyn && (a.s == "-" || IsStdinPath(a.s))) {
        StdinCode(w, own, ctx, false);
        break;
      }
    }
  }
}

void BsdScript(Walker& w, TokSpan args, int depth) {
  for (const Tok& t : args) {
    if (!t.dyn && t.s.starts_with('-') && !t.s.starts_with("--") && t.s.find('p') != std::string::npos) return;
  }
  std::optional<Toks> rest = SkipFlags(args, GetTables().script_value_flags);
  if (rest && rest->size() >= 2) Forward(w, TokSpan(*rest).subspan(1), depth);
}

std::optional<Tok> InjectorCommand(std::string_view prog, TokSpan args) {
  if ((prog != "doppler" && prog != "infisical") || !First(args, {"run"})) return std::nullopt;
  TokSpan after = After(args, 1);
  size_t end = 0;
  while (end < after.size() && after[end].s != "--") ++end;
  return FlagValue(after.subspan(0, end), {"--command"});
}

void InjectorString(Walker& w, const std::vector<std::string>& chain, int depth, const Tok& value) {
  if (value.dyn || value.procsub) {
    w.Mark(kReasonExecForwarder);
    return;
  }
  std::vector<std::string> outer = std::move(w.outer);
  w.outer = chain;
  Nested(w, value.s, kOriginForwarded, depth);
  w.outer = std::move(outer);
}

void EnvArgs(Walker& w, TokSpan args, int depth) {
  const NameSet& value_flags = GetTables().env_value_flags;
  for (size_t i = 0; i < args.size(); ++i) {
    const Tok& t = args[i];
    if (t.dyn) return;
    if (t.s.starts_with('-')) {
      EnvOption(w, args, i);
      if (value_flags.Has(t.s)) ++i;
      continue;
    }
    size_t eq = t.s.find('=');
    if (eq == std::string::npos || eq == 0) return;
    std::string name = t.s.substr(0, eq);
    std::string value = t.s.substr(eq + 1);
    w.SetEnv(name, value);
    CmdEnv(w, name, depth, LiteralTok(value));
  }
}

void CmdEnv(Walker& w, std::string_view name, int depth, const Tok& value) {
  if (!GetTables().command_env_vars.Has(name)) return;
  if (value.dyn || value.procsub) {
    w.Mark(kReasonExecForwarder);
    return;
  }
  std::string_view cmd = textfmt::TrimSpaceASCII(value.s);
  while (cmd.starts_with('|')) cmd.remove_prefix(1);
  if (!cmd.empty()) Nested(w, cmd, kOriginForwarded, depth);
}

void DeclAssigns(Walker& w, const ss::DeclClause* clause, int depth) {
  for (const ss::Assign* a : clause->args) {
    if (a->name != nullptr && a->value != nullptr) CmdEnv(w, a->name->value, depth, WordTok(a->value));
  }
}

bool IsGitCmdKey(std::string_view key) {
  std::string k = textfmt::LowerASCII(key);
  const Tables& t = GetTables();
  if (t.git_command_keys.Has(k) || k.starts_with("pager.")) return true;
  for (std::string_view suffix : t.git_command_key_suffixes) {
    if (k.ends_with(suffix)) return true;
  }
  return false;
}

void GitConfigCommands(Walker& w, TokSpan args, int depth) {
  size_t j = 0;
  while (j < args.size()) {
    const Tok& t = args[j];
    const std::string& s = t.s;
    if (!t.dyn && s == "-c" && j + 1 < args.size()) {
      GitConfigValue(w, depth, args[j + 1]);
      j += 2;
    } else if (!t.dyn && s == "--config-env" && j + 1 < args.size()) {
      const Tok& next = args[j + 1];
      if (next.dyn || IsGitCmdKey(std::string_view(next.s).substr(0, next.s.find('=')))) {
        w.Mark(kReasonExecForwarder);
      }
      j += 2;
    } else if (!t.dyn && s.starts_with("--config-env=")) {
      std::string_view rest = std::string_view(s).substr(13);
      if (IsGitCmdKey(rest.substr(0, rest.find('=')))) w.Mark(kReasonExecForwarder);
      ++j;
    } else if (!t.dyn && (s == "-C" || s == "--git-dir" || s == "--work-tree" || s == "--namespace")) {
      j += 2;
    } else if (t.dyn || !s.starts_with('-')) {
      return;
    } else {
      ++j;
    }
  }
}

void Sed(Walker& w, TokSpan args) {
  bool seen = false;
  std::vector<std::string_view> scripts;
  for (size_t i = 0; i < args.size(); ++i) {
    const Tok& t = args[i];
    const std::string& s = t.s;
    if (t.dyn) {
      seen = true;
      continue;
    }
    if ((s == "-e" || s == "--expression") && i + 1 < args.size()) {
      if (!args[i + 1].dyn) scripts.push_back(args[i + 1].s);
      seen = true;
      ++i;
      continue;
    }
    if (s.starts_with("--expression=")) {
      scripts.push_back(std::string_view(s).substr(13));
      seen = true;
      continue;
    }
    if ((s == "-f" || s == "--file" || s == "-l" || s == "--line-length") && i + 1 < args.size()) {
      if (s == "-f" || s == "--file") seen = true;
      ++i;
      continue;
    }
    if (s == "-i" && i + 1 < args.size() && !args[i + 1].dyn &&
        (args[i + 1].s.empty() || args[i + 1].s.starts_with('.'))) {
      ++i;
      continue;
    }
    if ((s.starts_with('-') && s.size() > 1) || seen) continue;
    scripts.push_back(s);
    seen = true;
  }
  for (std::string_view script : scripts) {
    if (SedRunsCommand(script)) {
      w.Mark(kReasonInterpreterInline);
      return;
    }
  }
}

bool SedRunsCommand(std::string_view s) {
  size_t p = 0;
  while (p < s.size()) {
    p = SkipSedSpace(s, p);
    p = SkipSedAddress(s, p);
    p = SkipSedSpace(s, p);
    if (p >= s.size()) break;
    const char c = s[p];
    if (std::string_view(":RTWabcirtw").find(c) != std::string_view::npos) {
      size_t nl = s.find('\n', p);
      p = nl == std::string_view::npos ? s.size() : nl;
    } else if (c == 'e') {
      return true;
    } else if (c == 's' || c == 'y') {
      SedSubst sub = SedSubstAt(s, p);
      if (c == 's' && sub.flags.find('e') != std::string_view::npos) return true;
      p = std::max(sub.end, p + 1);
    } else {
      ++p;
    }
  }
  return false;
}

}  // namespace tovra::shellwords
