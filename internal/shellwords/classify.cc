#include "internal/shellwords/classify.h"

#include <utf8proc.h>

#include "internal/shellwords/functions.h"
#include "internal/shellwords/nested.h"
#include "internal/shellwords/runners.h"
#include "internal/shellwords/tables.h"
#include "internal/textfmt/ascii.h"
#include "internal/textfmt/fold.h"
#include "internal/textfmt/space.h"

namespace tovra::shellwords {

namespace {

void Add(Walker& w, std::string_view prog, TokSpan args, const std::vector<std::string>& chain,
         const StmtContext& ctx) {
  if (w.words.size() >= kMaxWords) {
    w.Cap();
    return;
  }
  hookwire::CommandWord cw;
  cw.prog = std::string(prog);
  cw.argv.reserve(args.size());
  for (const Tok& t : args) cw.argv.push_back(t.s);
  cw.wrappers = chain;
  cw.origin = std::string(ctx.origin);
  cw.depth = ctx.depth;
  cw.env = MergeEnv(w.inherit, w.env);
  cw.pipe = w.pipe;
  cw.stage = w.stage;
  cw.no_split = w.no_split;
  w.words.push_back(std::move(cw));
}

void SudoArgs(Walker& w, TokSpan args, int depth) {
  ScanSudoAssignments(args, [&](const std::string& n, const std::string& v) {
    w.SetEnv(n, v);
    CmdEnv(w, n, depth, LiteralTok(v));
  });
}

void HashDefs(Walker& w, TokSpan args) {
  for (size_t i = 0; i + 2 < args.size(); ++i) {
    if (args[i].s == "-p" && !args[i + 2].dyn) w.defined.insert(ProgName(args[i + 2].s, w.opt.fold_case));
  }
}

void Unalias(Walker& w, TokSpan args) {
  for (const Tok& t : args) {
    if (t.dyn || t.s == "-a") {
      for (auto& [name, def] : w.defs.aliases) def.ok = false;
      return;
    }
    if (t.s.starts_with('-')) continue;
    w.defs.aliases[t.s] = AliasDef{std::nullopt, false};
  }
}

void Source(Walker& w, TokSpan args, Redirs own, const StmtContext& ctx) {
  if (args.empty()) return;
  const Tok& f = args[0];
  if (f.procsub) {
    w.Mark(kReasonProcsubExec);
  } else if (f.dyn) {
    w.Mark(kReasonEvalDynamic);
  } else if (IsStdinPath(f.s)) {
    StdinCode(w, own, ctx, true);
  }
}

// The makefile named at position i, if any.
std::optional<std::string> MakefileArg(TokSpan args, size_t i) {
  const std::string& a = args[i].s;
  if ((a == "-f" || a == "--file" || a == "--makefile") && i + 1 < args.size()) return args[i + 1].s;
  if (a.starts_with("-f") && a.size() > 2 && !a.starts_with("--")) return a.substr(2);
  if (a.size() > 6 && a.starts_with("--file=")) return a.substr(7);
  return std::nullopt;
}

void MakeStdin(Walker& w, TokSpan args, Redirs own, const StmtContext& ctx) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::optional<std::string> f = MakefileArg(args, i);
    if (f && (*f == "-" || IsStdinPath(*f))) {
      StdinCode(w, own, ctx, false);
      return;
    }
  }
}

void GitAlias(Walker& w, TokSpan args) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    const std::string& a = args[i].s;
    if (a == "-c" && (args[i + 1].dyn || IsShellAlias(args[i + 1].s))) w.Mark(kReasonExecForwarder);
    if (a.starts_with('-')) continue;
    if (i > 0 && (args[i - 1].s == "-c" || args[i - 1].s == "-C")) continue;
    break;
  }
}

void Awk(Walker& w, TokSpan args) {
  for (const Tok& t : args) {
    if (t.dyn || t.s.find("system(") != std::string::npos || t.s.find("| getline") != std::string::npos ||
        t.s.find("print |") != std::string::npos) {
      w.Mark(kReasonInterpreterInline);
      return;
    }
  }
}

}  // namespace

bool IsShellAlias(std::string_view text) {
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return false;
  return textfmt::LowerASCII(text.substr(0, eq)).starts_with("alias.") &&
         textfmt::TrimSpaceASCII(text.substr(eq + 1)).starts_with('!');
}

std::string ProgName(std::string_view text, bool fold_case) {
  size_t sep = text.find_last_of("/\\");
  std::string name(sep != std::string_view::npos && sep + 1 < text.size() ? text.substr(sep + 1) : text);
  if (!fold_case) return name;
  name = textfmt::LowerUnicode(name);
  if (name.size() >= 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

void Argv(Walker& w, TokSpan reading, Redirs own, const StmtContext& ctx, std::vector<std::string> chain) {
  if (reading.empty() || w.Expired()) return;
  if (ctx.depth > kMaxDepth) {
    w.Cap();
    return;
  }
  Toks current;  // the wrapped command, once a wrapper was peeled off
  while (!reading.empty() && !w.Expired()) {
    const Tok& first = reading.front();
    std::string name;
    if (first.dyn || first.unsafe) {
      if (first.base.empty()) {
        w.Mark(kReasonDynamicCommandWord);
        if (first.dialect || first.equals) w.Mark(kReasonShellDialect);
        return;
      }
      name = ProgName(first.base, w.opt.fold_case);
    } else {
      name = ProgName(first.s, w.opt.fold_case);
    }
    TokSpan args = reading.subspan(1);
    if (name == "env") EnvArgs(w, args, ctx.depth);
    if (name == "sudo") SudoArgs(w, args, ctx.depth);
    if (std::optional<Tok> cmd = InjectorCommand(name, args)) {
      Add(w, name, args, chain, ctx);
      chain.push_back(name);
      InjectorString(w, chain, ctx.depth, *cmd);
      return;
    }
    Stripped s = StripWrapper(name, args);
    if (!s.handled) {
      Add(w, name, args, chain, ctx);
      std::vector<std::string> env = std::move(w.env);
      w.env.clear();
      const int pipe = w.pipe, stage = w.stage;
      w.pipe = w.stage = 0;
      Classify(w, name, args, own, ctx, chain);
      w.env = std::move(env);
      w.pipe = pipe;
      w.stage = stage;
      return;
    }
    if (s.tail) {
      // The wrapped command is the rest of these words: read on in place.
      if (*s.tail >= args.size()) return;
      chain.push_back(std::move(name));
      reading = args.subspan(*s.tail);
      continue;
    }
    if (!s.words) {
      Add(w, name, args, chain, ctx);
      return;
    }
    if (s.words->empty()) return;
    chain.push_back(std::move(name));
    current = std::move(*s.words);
    reading = current;
  }
}

void Classify(Walker& w, std::string_view prog, TokSpan args, Redirs own, const StmtContext& ctx,
              const std::vector<std::string>& chain) {
  const Tables& t = GetTables();
  if (prog == "alias") {
    AliasDefs(w, args);
  } else if (prog == "unalias") {
    Unalias(w, args);
  } else if (prog == "unset") {
    UnsetFuncs(w, args);
  } else if (prog == "eval") {
    EvalArgs(w, args, ctx.depth);
  } else if (prog == "source" || prog == ".") {
    Source(w, args, own, ctx);
  } else if (prog == "hash") {
    HashDefs(w, args);
  } else if (prog == "make" || prog == "gmake") {
    MakeStdin(w, args, own, ctx);
  } else if (prog == "git") {
    GitAlias(w, args);
    GitConfigCommands(w, args, ctx.depth);
  } else if (prog == "sed" || prog == "gsed") {
    Sed(w, args);
  } else if (t.shell_names.Has(prog)) {
    Shell(w, args, own, ctx);
  } else if (t.interpreter_names.Has(prog) || prog.starts_with("python") || prog.starts_with("pypy")) {
    Interpreter(w, prog, args, own, ctx);
  } else if (t.awk_names.Has(prog)) {
    Awk(w, args);
  } else {
    Forwarder(w, prog, args, own, ctx, chain);
  }
}

}  // namespace tovra::shellwords
