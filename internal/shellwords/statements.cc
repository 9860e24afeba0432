#include "internal/shellwords/statements.h"

#include <utf8proc.h>

#include "internal/shellsyntax/walk.h"

namespace tovra::shellwords {

namespace ss = tovra::shellsyntax;

namespace {

void WalkStmts(Walker& w, const std::vector<ss::Stmt*>& stmts, const StmtContext& ctx) {
  for (const ss::Stmt* s : stmts) WalkStmt(w, s, ctx);
}

struct Hidden {
  explicit Hidden(Walker& w) : w_(w) { ++w_.hidden; }
  ~Hidden() { --w_.hidden; }
  Walker& w_;
};

bool IsAndOr(const ss::BinaryCmd* b) {
  return b != nullptr && (b->op == ss::BinCmdOp::kAndAnd || b->op == ss::BinCmdOp::kOrOr);
}
bool IsPipe(const ss::BinaryCmd* b) {
  return b != nullptr && (b->op == ss::BinCmdOp::kPipe || b->op == ss::BinCmdOp::kPipeAll);
}

// The last command of a stage, followed through the right side of and-or lists.
const ss::Node* LastCommand(const ss::Stmt* s) {
  const ss::Node* cmd = s != nullptr ? s->cmd : nullptr;
  while (const auto* b = ss::As<ss::BinaryCmd>(cmd)) {
    if (!IsAndOr(b) || b->y == nullptr) break;
    cmd = b->y->cmd;
  }
  return cmd;
}

void AndOr(Walker& w, const ss::BinaryCmd* root, const StmtContext& ctx) {
  // Left-associative chains are unrolled without recursion: a && b && c ...
  std::vector<const ss::Stmt*> rights;
  const ss::BinaryCmd* b = root;
  while (true) {
    rights.push_back(b->y);
    const ss::Stmt* x = b->x;
    const auto* inner = x != nullptr ? ss::As<ss::BinaryCmd>(x->cmd) : nullptr;
    if (IsAndOr(inner) && !x->negated && !x->background && x->redirs.empty()) {
      b = inner;
      continue;
    }
    WalkStmt(w, x, ctx);
    break;
  }
  for (auto it = rights.rbegin(); it != rights.rend(); ++it) WalkStmt(w, *it, ctx);
}

void Pipeline(Walker& w, const ss::BinaryCmd* root, const StmtContext& ctx) {
  std::vector<const ss::Stmt*> stages;
  std::vector<const ss::Stmt*> todo{root->y, root->x};
  while (!todo.empty()) {
    const ss::Stmt* s = todo.back();
    todo.pop_back();
    const auto* inner = s != nullptr ? ss::As<ss::BinaryCmd>(s->cmd) : nullptr;
    if (IsPipe(inner)) {
      todo.push_back(inner->y);
      todo.push_back(inner->x);
    } else {
      stages.push_back(s);
    }
  }
  const std::string_view later_origin = ctx.origin == kOriginTop ? kOriginPipeRhs : ctx.origin;
  const int number = ++w.pipe_seq;
  const int saved_pipe = w.pipe, saved_stage = w.stage;
  for (size_t i = 0; i < stages.size(); ++i) {
    w.pipe = number;
    w.stage = static_cast<int>(i) + 1;
    StmtContext c = ctx;
    if (i > 0) {
      const auto* prev = ss::As<ss::CallExpr>(LastCommand(stages[i - 1]));
      if (prev != nullptr && IsDecoder(LiteralArgs(*prev))) w.Mark(kReasonBase64Pipe);
      c.origin = later_origin;
      c.stdin_piped = true;
    }
    WalkStmt(w, stages[i], c);
  }
  w.pipe = saved_pipe;
  w.stage = saved_stage;
}

std::string AssignValue(const ss::Assign* a) {
  if (a->append || a->index != nullptr || a->array != nullptr) return std::string(kDynMarker);
  if (a->value == nullptr) return "";
  Tok t = WordTok(a->value);
  if (t.dyn || t.procsub || t.s.starts_with('~')) return std::string(kDynMarker);
  return t.s;
}

void Call(Walker& w, const ss::CallExpr* call, const StmtContext& ctx) {
  std::vector<std::string> saved_env = std::move(w.env);
  w.env.clear();
  for (const ss::Assign* a : call->assigns) {
    NodeSubsts(w, a, ctx.depth);
    if (a->name != nullptr) w.SetEnv(a->name->value, AssignValue(a));
  }
  if (!call->args.empty()) {
    Toks reading;
    reading.reserve(call->args.size());
    for (const ss::Word* word : call->args) {
      NodeSubsts(w, word, ctx.depth);
      Tok t = WordTok(word);
      if (t.dialect) w.Mark(kReasonShellDialect);
      reading.push_back(std::move(t));
    }
    Argv(w, std::move(reading), ctx, w.outer);
  }
  w.env = std::move(saved_env);
}

void Command(Walker& w, const ss::Stmt* stmt, const StmtContext& ctx) {
  const ss::Node* cmd = stmt->cmd;
  if (cmd == nullptr) return;
  switch (cmd->kind) {
    case ss::Kind::kCallExpr:
      Call(w, static_cast<const ss::CallExpr*>(cmd), ctx);
      return;
    case ss::Kind::kIfClause: {
      Hidden h(w);
      for (const auto* c = static_cast<const ss::IfClause*>(cmd); c != nullptr; c = c->else_) {
        WalkStmts(w, c->cond, ctx);
        WalkStmts(w, c->then, ctx);
      }
      return;
    }
    case ss::Kind::kWhileClause: {
      Hidden h(w);
      const auto* wc = static_cast<const ss::WhileClause*>(cmd);
      WalkStmts(w, wc->cond, ctx);
      WalkStmts(w, wc->body, ctx);
      return;
    }
    case ss::Kind::kForClause: {
      Hidden h(w);
      const auto* fc = static_cast<const ss::ForClause*>(cmd);
      NodeSubsts(w, fc->loop, ctx.depth);
      WalkStmts(w, fc->body, ctx);
      return;
    }
    case ss::Kind::kCaseClause: {
      Hidden h(w);
      const auto* cc = static_cast<const ss::CaseClause*>(cmd);
      NodeSubsts(w, cc->word, ctx.depth);
      for (const ss::CaseItem* item : cc->items) WalkStmts(w, item->stmts, ctx);
      return;
    }
    case ss::Kind::kCoprocClause: {
      Hidden h(w);
      WalkStmt(w, static_cast<const ss::CoprocClause*>(cmd)->stmt, ctx);
      return;
    }
    case ss::Kind::kFuncDecl: {
      const auto* fd = static_cast<const ss::FuncDecl*>(cmd);
      if (fd->name != nullptr) w.defined.insert(ProgName(fd->name->value, w.opt.fold_case));
      if (fd->body != nullptr) w.pending_bodies.push_back(fd->body);
      return;
    }
    case ss::Kind::kTimeClause:
      WalkStmt(w, static_cast<const ss::TimeClause*>(cmd)->stmt, ctx);
      return;
    case ss::Kind::kBlock:
      WalkStmts(w, static_cast<const ss::Block*>(cmd)->stmts, ctx);
      return;
    case ss::Kind::kSubshell: {
      Hidden h(w);
      WalkStmts(w, static_cast<const ss::Subshell*>(cmd)->stmts, ctx);
      return;
    }
    case ss::Kind::kBinaryCmd: {
      Hidden h(w);
      const auto* b = static_cast<const ss::BinaryCmd*>(cmd);
      if (IsPipe(b)) {
        Pipeline(w, b, ctx);
      } else {
        AndOr(w, b, ctx);
      }
      return;
    }
    default:
      NodeSubsts(w, cmd, ctx.depth);
      return;
  }
}

void HashDefs(Walker& w, const Toks& args) {
  for (size_t i = 0; i + 2 < args.size(); ++i) {
    if (args[i].s == "-p" && !args[i + 2].dyn) w.defined.insert(ProgName(args[i + 2].s, w.opt.fold_case));
  }
}

// Names an alias command defines make later uses of those names uncertain.
void AliasDefs(Walker& w, const Toks& args) {
  for (const Tok& t : args) {
    if (t.dyn || t.s.starts_with('-')) continue;
    size_t eq = t.s.find('=');
    if (eq != std::string::npos && eq > 0) w.defined.insert(ProgName(t.s.substr(0, eq), w.opt.fold_case));
  }
}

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
  for (const std::string& e : w.inherit) {
    std::string_view name = std::string_view(e).substr(0, e.find('='));
    bool own = false;
    for (const std::string& o : w.env) {
      if (std::string_view(o).substr(0, o.find('=')) == name) own = true;
    }
    if (!own) cw.env.push_back(e);
  }
  cw.env.insert(cw.env.end(), w.env.begin(), w.env.end());
  cw.pipe = w.pipe;
  cw.stage = w.stage;
  cw.no_split = w.no_split;
  w.words.push_back(std::move(cw));
}

std::string LowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    } else {
      cp = utf8proc_tolower(cp);
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    p += n;
    left -= n;
  }
  return out;
}

}  // namespace

void WalkProgram(Walker& w, const ss::Program& prog) {
  StmtContext ctx;
  WalkStmts(w, prog.Stmts(), ctx);
}

void WalkStmt(Walker& w, const ss::Stmt* stmt, const StmtContext& ctx) {
  if (stmt == nullptr || w.Expired()) return;
  if (ctx.depth > kMaxDepth) {
    w.Cap();
    return;
  }
  for (const ss::Redirect* r : stmt->redirs) {
    NodeSubsts(w, r->word, ctx.depth);
    NodeSubsts(w, r->hdoc, ctx.depth);
  }
  if (stmt->background) {
    Hidden h(w);
    Command(w, stmt, ctx);
  } else {
    Command(w, stmt, ctx);
  }
}

void NodeSubsts(Walker& w, const ss::Node* node, int depth) {
  if (node == nullptr) return;
  ss::Walk(node, [&](const ss::Node* n) {
    if (w.Expired()) return false;
    const std::vector<ss::Stmt*>* stmts = nullptr;
    bool output = false;
    if (const auto* cs = ss::As<ss::CmdSubst>(n)) {
      stmts = &cs->stmts;
    } else if (const auto* ps = ss::As<ss::ProcSubst>(n)) {
      stmts = &ps->stmts;
      output = ps->output;
    }
    if (stmts == nullptr) return true;
    std::vector<std::string> saved_env = std::move(w.env);
    w.env.clear();
    const int saved_pipe = w.pipe, saved_stage = w.stage;
    w.pipe = w.stage = 0;
    {
      Hidden h(w);
      StmtContext c{kOriginSubst, depth + 1, output};
      WalkStmts(w, *stmts, c);
    }
    w.env = std::move(saved_env);
    w.pipe = saved_pipe;
    w.stage = saved_stage;
    return false;
  });
}

void WalkPendingBodies(Walker& w) {
  // Bodies may declare further functions; take them in the order found.
  for (size_t i = 0; i < w.pending_bodies.size() && !w.Expired(); ++i) {
    Hidden h(w);
    WalkStmt(w, w.pending_bodies[i], StmtContext{kOriginFuncBody, 0, false});
  }
  w.pending_bodies.clear();
}

void Argv(Walker& w, Toks reading, const StmtContext& ctx, std::vector<std::string> chain) {
  if (reading.empty() || w.Expired()) return;
  if (ctx.depth > kMaxDepth) {
    w.Cap();
    return;
  }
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
    TokSpan args = TokSpan(reading).subspan(1);
    if (name == "sudo") {
      SudoOperands(args, [&](const std::string& n, const std::string& v) { w.SetEnv(n, v); });
    }
    Stripped s = StripWrapper(name, args);
    if (!s.handled) {
      Add(w, name, args, chain, ctx);
      Toks rest(args.begin(), args.end());
      if (name == "hash") HashDefs(w, rest);
      if (name == "alias") AliasDefs(w, rest);
      return;
    }
    if (!s.words) {
      Add(w, name, args, chain, ctx);
      return;
    }
    if (s.words->empty()) return;
    chain.push_back(std::move(name));
    reading = std::move(*s.words);
  }
}

std::string ProgName(std::string_view text, bool fold_case) {
  size_t sep = text.find_last_of("/\\");
  std::string name(sep != std::string_view::npos && sep + 1 < text.size() ? text.substr(sep + 1)
                                                                           : text);
  if (!fold_case) return name;
  name = LowerUnicode(name);
  if (name.size() >= 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

bool IsDecoder(const std::vector<std::string>& words) {
  if (words.empty()) return false;
  std::string_view prog = words[0];
  size_t slash = prog.rfind('/');
  if (slash != std::string_view::npos) prog = prog.substr(slash + 1);
  auto has = [&](std::string_view a) {
    for (size_t i = 1; i < words.size(); ++i) {
      if (words[i] == a) return true;
    }
    return false;
  };
  if (prog == "base64" || prog == "gbase64") return has("-d") || has("--decode") || has("-D");
  if (prog == "xxd") return has("-r") || has("-revert");
  if (prog == "openssl") return has("base64") && has("-d");
  return false;
}

}  // namespace tovra::shellwords
