#include "internal/shellwords/nested.h"

#include "internal/shellwords/classify.h"
#include "internal/shellwords/depth.h"
#include "internal/shellwords/functions.h"
#include "internal/shellwords/prescan.h"
#include "internal/shellwords/runners.h"
#include "internal/shellwords/statements.h"
#include "internal/shellwords/tables.h"

namespace tovra::shellwords {

namespace ss = tovra::shellsyntax;

namespace {

std::string Join(TokSpan toks) {
  std::string out;
  for (size_t i = 0; i < toks.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += toks[i].s;
  }
  return out;
}

Tok DynTok() {
  Tok t;
  t.s = std::string(kDynMarker);
  t.dyn = true;
  return t;
}

// The text a here-document gives its reader: as written when the delimiter
// was quoted, else with the backslash escapes of an unquoted body removed.
std::string HeredocText(const ss::Word* body) {
  std::string out;
  for (const ss::Node* p : body->parts) {
    if (const auto* lit = ss::As<ss::Lit>(p)) out += lit->value;
  }
  return out;
}

std::string HeredocBody(const ss::Redirect* r) {
  std::string raw = HeredocText(r->hdoc);
  return r->hdoc_quoted ? raw : UnescapeDouble(raw);
}

struct ShellOptions {
  bool dash_c = false;
  bool stdin = false;
  bool procsub = false;
  std::optional<Tok> command;
  Toks init;
  TokSpan operands;
};

ShellOptions ScanShellOptions(TokSpan args) {
  ShellOptions o;
  const NameSet& value_opts = GetTables().shell_value_options;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const Tok& t = args[i];
    if (t.procsub) {
      o.procsub = true;
      return o;
    }
    if (t.dyn) {
      o.operands = args.subspan(i);
      return o;
    }
    const std::string& s = t.s;
    if (s == "--" || s == "-") {
      if (s == "-") o.stdin = true;
      o.operands = args.subspan(i + 1);
      return o;
    }
    if (s.starts_with("--")) {
      size_t eq = s.find('=');
      std::string_view opt = std::string_view(s).substr(0, eq);
      if (opt == "--command") {
        if (eq != std::string::npos) {
          o.command = LiteralTok(s.substr(eq + 1));
          return o;
        }
        o.dash_c = true;
      } else if (opt == "--init-command") {
        if (eq != std::string::npos) {
          o.init.push_back(LiteralTok(s.substr(eq + 1)));
        } else if (i + 1 < args.size()) {
          o.init.push_back(args[++i]);
        }
      } else if (eq == std::string::npos && value_opts.Has(s)) {
        ++i;
      }
      continue;
    }
    if (!s.starts_with('-') && !s.starts_with('+')) {
      o.operands = args.subspan(i);
      return o;
    }
    if (s.starts_with('-')) {
      if (s.find('c', 1) != std::string::npos) o.dash_c = true;
      if (s.find('s', 1) != std::string::npos) o.stdin = true;
    }
    if (s.size() > 1 && (s.back() == 'o' || s.back() == 'O')) ++i;
  }
  return o;
}

std::string XargsReplace(TokSpan args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i].s;
    if (a == "-I" && i + 1 < args.size()) return args[i + 1].s;
    if (a.starts_with("-I") && a.size() > 2) return a.substr(2);
    if (a == "-i" || a == "--replace") return "{}";
    if (a.starts_with("-i") && a.size() > 2) return a.substr(2);
    if (a.size() >= 10 && a.starts_with("--replace=")) return a.substr(10);
    if (a == "--" || !a.starts_with('-')) return "";
  }
  return "";
}

void Xargs(Walker& w, TokSpan args, int depth) {
  std::optional<Toks> rest = SkipFlags(args, GetTables().xargs_value_flags);
  Toks cmd = rest ? std::move(*rest) : Toks{};
  std::string replace = XargsReplace(args);
  if (replace.empty() && !cmd.empty()) cmd.push_back(DynTok());
  Forward(w, cmd, depth, replace);
}

void Parallel(Walker& w, TokSpan args, int depth) {
  std::optional<Toks> rest = SkipFlags(args, GetTables().parallel_value_flags);
  Toks cmd = rest ? std::move(*rest) : Toks{};
  for (size_t i = 0; i < cmd.size(); ++i) {
    const std::string& s = cmd[i].s;
    if (!cmd[i].dyn && (s == ":::" || s == "::::" || s == ":::+" || s == "::::+")) {
      cmd.resize(i);
      break;
    }
  }
  bool placeholder = false;
  for (const Tok& t : cmd) {
    placeholder = placeholder || (!t.dyn && t.s.find('{') != std::string::npos &&
                                  t.s.find('}') != std::string::npos);
  }
  if (!cmd.empty() && !placeholder) cmd.push_back(DynTok());
  Forward(w, cmd, depth, "{");
}

void FindExec(Walker& w, TokSpan args, int depth) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i].s;
    if (a == "-exec" || a == "-execdir" || a == "-ok" || a == "-okdir") {
      size_t end = i + 1;
      while (end < args.size() && args[end].s != ";" && args[end].s != "+") ++end;
      Forward(w, args.subspan(i + 1, end - i - 1), depth, "{}");
      i = end + 1;
      continue;
    }
    ++i;
  }
}

}  // namespace

bool IsStdinPath(std::string_view path) {
  if (path == "/dev/stdin") return true;
  for (std::string_view prefix : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"}) {
    if (!path.starts_with(prefix)) continue;
    std::string_view rest = path.substr(prefix.size());
    if (rest.empty()) return false;
    for (char c : rest) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  }
  return false;
}

void Nested(Walker& w, std::string_view code, std::string_view origin, int depth) {
  if (w.Expired()) return;
  if (depth + 1 > kMaxDepth || LexicalDepth(code) > kMaxLexicalDepth) {
    w.Cap();
    return;
  }
  auto parsed = Walker::ParseProgram(code);
  if (!parsed) {
    w.Mark(kReasonParseFailed);
    return;
  }
  const bool eval = origin == kOriginEvalLiteral;
  // Only an eval'd tree outlives the walk (see below).
  std::unique_ptr<ss::Program> kept = eval ? std::make_unique<ss::Program>(std::move(*parsed)) : nullptr;
  const ss::Program* prog = eval ? kept.get() : &*parsed;
  ResolveScope outer_scope = std::move(w.scope);
  ResolveScope inner = Prescan(*prog, code);
  if (eval) {
    w.scope = JoinScopes(std::move(outer_scope), inner);
  } else {
    w.scope = std::move(inner);
  }

  InlineDefs defs;
  int hidden = 0;
  std::vector<InlineFrame> stack;
  std::vector<CallFrame> frames;
  if (!eval) {
    std::swap(defs, w.defs);
    std::swap(hidden, w.hidden);
    std::swap(stack, w.stack);
    std::swap(frames, w.frames);
  }
  std::vector<std::string> env = std::move(w.env);
  w.env.clear();
  const int pipe = w.pipe, stage = w.stage;
  w.pipe = w.stage = 0;

  const StmtContext ctx{origin, depth + 1, false, {}};
  for (const ss::Stmt* s : prog->Stmts()) WalkStmt(w, s, ctx);

  w.env = std::move(env);
  w.pipe = pipe;
  w.stage = stage;
  if (!eval) {
    FlushFuncs(w);
    std::swap(defs, w.defs);
    std::swap(hidden, w.hidden);
    std::swap(stack, w.stack);
    std::swap(frames, w.frames);
    w.scope = std::move(outer_scope);
  } else {
    // Functions the eval'd text defined refer to its tree.
    w.kept.push_back(std::move(kept));
  }
}

void EvalArgs(Walker& w, TokSpan args, int depth) {
  if (args.empty()) return;
  for (const Tok& t : args) {
    if (t.dyn) {
      w.Mark(kReasonEvalDynamic);
      return;
    }
  }
  Nested(w, Join(args), kOriginEvalLiteral, depth);
}

void Shell(Walker& w, TokSpan args, Redirs own, const StmtContext& ctx) {
  ShellOptions o = ScanShellOptions(args);
  for (const Tok& t : o.init) {
    if (t.dyn || t.procsub) {
      w.Mark(kReasonDashCDynamic);
    } else {
      Nested(w, t.s, kOriginDashC, ctx.depth);
    }
  }
  if (o.procsub) {
    w.Mark(kReasonProcsubExec);
    return;
  }
  if (o.command) {
    Nested(w, o.command->s, kOriginDashC, ctx.depth);
    return;
  }
  if (o.dash_c) {
    if (o.operands.empty() || o.operands[0].dyn || o.operands[0].procsub) {
      w.Mark(kReasonDashCDynamic);
    } else {
      Nested(w, o.operands[0].s, kOriginDashC, ctx.depth);
    }
    return;
  }
  if (o.stdin || o.operands.empty()) {
    StdinCode(w, own, ctx, true);
    return;
  }
  const Tok& first = o.operands[0];
  if (first.procsub) {
    w.Mark(kReasonProcsubExec);
  } else if (!first.dyn && IsStdinPath(first.s)) {
    StdinCode(w, own, ctx, true);
  }
}

void Interpreter(Walker& w, std::string_view prog, TokSpan args, Redirs own, const StmtContext& ctx) {
  if (prog == "deno" && !args.empty() && !args[0].dyn && args[0].s == "eval") {
    w.Mark(kReasonInterpreterInline);
    return;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const Tok& t = args[i];
    if (t.procsub) {
      w.Mark(kReasonProcsubExec);
      return;
    }
    if (t.dyn) return;
    if (IsInlineFlag(prog, t.s)) {
      w.Mark(kReasonInterpreterInline);
      return;
    }
    if (t.s == "-") break;
    if (!t.s.starts_with('-')) {
      if (IsStdinPath(t.s)) break;
      return;
    }
    if (InterpreterFlagTakesArg(prog, t.s)) ++i;
  }
  StdinCode(w, own, ctx, false);
}

void StdinCode(Walker& w, Redirs own, const StmtContext& ctx, bool as_shell) {
  auto one = [&](const ss::Redirect* r) {
    switch (r->op) {
      case ss::RedirOp::kIn:
        if (HasProcSubst(r->word)) w.Mark(kReasonProcsubExec);
        break;
      case ss::RedirOp::kDupIn: {
        if (r->fd != nullptr && r->fd->value != "0") break;
        Tok src = WordTok(r->word);
        if (src.dyn || (src.s != "-" && src.s != "0")) w.Mark(kReasonPipeToInterpreter);
        break;
      }
      case ss::RedirOp::kHeredoc:
      case ss::RedirOp::kDashHeredoc: {
        Tok body = r->hdoc != nullptr ? WordTok(r->hdoc) : Tok{};
        if (as_shell && r->hdoc != nullptr && !body.dyn && !body.procsub) {
          Nested(w, HeredocBody(r), kOriginHeredocShell, ctx.depth);
        } else {
          w.Mark(kReasonHeredocToInterpreter);
        }
        break;
      }
      case ss::RedirOp::kHerestring: {
        Tok word = WordTok(r->word);
        if (as_shell && !word.dyn && !word.procsub) {
          Nested(w, word.s, kOriginHeredocShell, ctx.depth);
        } else {
          w.Mark(kReasonHeredocToInterpreter);
        }
        break;
      }
      default:
        break;
    }
  };
  for (const ss::Redirect* r : own) one(r);
  for (const ss::Redirect* r : ctx.inherited) one(r);
  if (ctx.stdin_piped) w.Mark(kReasonPipeToInterpreter);
}

bool DashCString(Walker& w, TokSpan args, int depth) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (!args[i].dyn && (args[i].s == "-c" || args[i].s == "--command")) {
      ForwardString(w, args.subspan(i + 1, 1), depth);
      return true;
    }
  }
  return false;
}

void Forward(Walker& w, TokSpan toks, int depth, std::string_view placeholder) {
  if (toks.empty() || w.Expired()) return;
  const Tok& first = toks[0];
  if ((first.dyn || first.unsafe) && first.base.empty()) {
    w.Mark(kReasonExecForwarder);
    return;
  }
  if (!placeholder.empty()) {
    for (const Tok& t : toks) {
      if (t.s.find(placeholder) != std::string::npos) {
        w.Mark(kReasonExecForwarder);
        break;
      }
    }
  }
  Argv(w, toks, {}, StmtContext{kOriginForwarded, depth + 1, false, {}}, {});
}

void ForwardString(Walker& w, TokSpan toks, int depth) {
  if (toks.empty()) return;
  for (const Tok& t : toks) {
    if (t.dyn) {
      w.Mark(kReasonExecForwarder);
      return;
    }
  }
  Nested(w, Join(toks), kOriginForwarded, depth);
}

void Forwarder(Walker& w, std::string_view prog, TokSpan args, Redirs own, const StmtContext& ctx,
               const std::vector<std::string>& chain) {
  const Tables& t = GetTables();
  const int depth = ctx.depth;
  if (prog == "su") {
    DashCString(w, args, depth);
  } else if (prog == "find") {
    FindExec(w, args, depth);
  } else if (prog == "flock") {
    if (DashCString(w, args, depth)) return;
    std::optional<Toks> rest = SkipFlags(args, t.flock_value_flags);
    if (rest && rest->size() > 1) Forward(w, TokSpan(*rest).subspan(1), depth);
  } else if (prog == "watch") {
    std::optional<Toks> rest = SkipFlags(args, t.watch_value_flags);
    if (rest) ForwardString(w, *rest, depth);
  } else if (prog == "xargs") {
    Xargs(w, args, depth);
  } else if (prog == "script") {
    if (!DashCString(w, args, depth)) BsdScript(w, args, depth);
  } else if (prog == "chronic") {
    Forward(w, args, depth);
  } else if (prog == "parallel") {
    Parallel(w, args, depth);
  } else {
    (void)chain;
    Runner(w, prog, args, own, ctx);
  }
}

}  // namespace tovra::shellwords
