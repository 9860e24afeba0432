#include "internal/shellwords/statements.h"

#include <algorithm>
#include <array>

#include "internal/shellsyntax/walk.h"
#include "internal/shellwords/effects.h"
#include "internal/shellwords/functions.h"
#include "internal/shellwords/prescan.h"
#include "internal/shellwords/runners.h"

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

// The inherited redirections followed by the statement's own, built in
// storage only when the statement has some.
Redirs WithOwn(const StmtContext& ctx, const ss::Stmt* stmt, std::vector<const ss::Redirect*>& storage) {
  if (stmt->redirs.empty()) return ctx.inherited;
  storage.assign(ctx.inherited.begin(), ctx.inherited.end());
  storage.insert(storage.end(), stmt->redirs.begin(), stmt->redirs.end());
  return storage;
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

struct Outcome {
  Vars success;
  Vars failure;
};

// An and-or list statement whose sides are walked in the list's own scopes.
const ss::BinaryCmd* AndOrOf(const ss::Stmt* s, const StmtContext& ctx) {
  if (s == nullptr || s->negated || s->background || !s->redirs.empty() || ctx.depth > kMaxDepth) {
    return nullptr;
  }
  const auto* b = ss::As<ss::BinaryCmd>(s->cmd);
  return IsAndOr(b) ? b : nullptr;
}

Vars Merge2(Vars a, Vars b) {
  std::array<Vars, 2> both{std::move(a), std::move(b)};
  return MergeVars(both);
}

// The scopes after an and-or list ends in success and in failure. A chain
// a && b || c ... nests to the left; its left spine is taken in a loop, so
// a chain of any length costs no stack.
Outcome AndOrCmd(Walker& w, const ss::BinaryCmd* root, const StmtContext& ctx) {
  std::vector<const ss::BinaryCmd*> spine;
  const ss::Stmt* leftmost = nullptr;
  for (const ss::BinaryCmd* b = root; b != nullptr;) {
    spine.push_back(b);
    const ss::BinaryCmd* inner = AndOrOf(b->x, ctx);
    if (inner == nullptr) leftmost = b->x;
    b = inner;
  }
  WalkStmt(w, leftmost, ctx);
  Outcome out{w.scope.vars, w.scope.vars};
  for (auto it = spine.rbegin(); it != spine.rend() && !w.Expired(); ++it) {
    const ss::BinaryCmd* b = *it;
    const bool and_and = b->op == ss::BinCmdOp::kAndAnd;
    w.scope.vars = and_and ? out.success : out.failure;
    Outcome right;
    if (const ss::BinaryCmd* inner = AndOrOf(b->y, ctx)) {
      right = AndOrCmd(w, inner, ctx);
    } else {
      WalkStmt(w, b->y, ctx);
      right = {w.scope.vars, w.scope.vars};
    }
    if (and_and) {
      out.success = std::move(right.success);
      out.failure = Merge2(std::move(out.failure), std::move(right.failure));
    } else {
      out.success = Merge2(std::move(out.success), std::move(right.success));
      out.failure = std::move(right.failure);
    }
  }
  return out;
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
  const Vars start = w.scope.vars;
  std::vector<Vars> ends{start};
  for (size_t i = 0; i < stages.size() && !w.Expired(); ++i) {
    w.pipe = number;
    w.stage = static_cast<int>(i) + 1;
    w.scope.vars = start;
    StmtContext c = ctx;
    if (i > 0) {
      const auto* prev = ss::As<ss::CallExpr>(LastCommand(stages[i - 1]));
      if (prev != nullptr && IsDecoder(LiteralArgs(*prev))) w.Mark(kReasonBase64Pipe);
      c.origin = later_origin;
      c.stdin_piped = true;
      c.inherited = {};
    }
    WalkStmt(w, stages[i], c);
    ends.push_back(w.scope.vars);
  }
  w.scope.vars = MergeVars(ends);
  w.pipe = saved_pipe;
  w.stage = saved_stage;
}

void IfClause(Walker& w, const ss::IfClause* root, const StmtContext& ctx) {
  Hidden h(w);
  std::vector<Vars> ends{w.scope.vars};
  for (const ss::IfClause* c = root; c != nullptr && !w.Expired(); c = c->else_) {
    WalkStmts(w, c->cond, ctx);
    Vars cond = w.scope.vars;
    WalkStmts(w, c->then, ctx);
    ends.push_back(w.scope.vars);
    ends.push_back(cond);
    w.scope.vars = std::move(cond);
  }
  w.scope.vars = MergeVars(ends);
}

void CaseClause(Walker& w, const ss::CaseClause* cc, const StmtContext& ctx) {
  Hidden h(w);
  const Vars base = w.scope.vars;
  NodeSubsts(w, cc->word, ctx.depth);
  std::vector<Vars> ends{base};
  for (const ss::CaseItem* item : cc->items) {
    w.scope.vars = base;
    WalkStmts(w, item->stmts, ctx);
    ends.push_back(w.scope.vars);
  }
  w.scope.vars = MergeVars(ends);
}

void Loop(Walker& w, const ss::Node* loop, const StmtContext& ctx) {
  Hidden h(w);
  const Vars entry = w.scope.vars;
  LoopAssigned assigned = AssignedNames(loop, w.scope.vars);
  for (const std::string& name : assigned.names) Forget(w, name);
  const Vars loop_entry = LoopEntry(w, assigned.calls, w.scope.vars);
  w.scope.vars = loop_entry;
  if (const auto* wc = ss::As<ss::WhileClause>(loop)) {
    WalkStmts(w, wc->cond, ctx);
    WalkStmts(w, wc->body, ctx);
  } else if (const auto* fc = ss::As<ss::ForClause>(loop)) {
    NodeSubsts(w, fc->loop, ctx.depth);
    WalkStmts(w, fc->body, ctx);
  }
  std::array<Vars, 3> all{entry, loop_entry, w.scope.vars};
  w.scope.vars = MergeVars(all);
}

std::string AssignValue(const ss::Assign* a) {
  if (a->append || a->index != nullptr || a->array != nullptr) return std::string(kDynMarker);
  if (a->value == nullptr) return "";
  Tok t = WordTok(a->value);
  if (t.dyn || t.procsub || t.s.starts_with('~')) return std::string(kDynMarker);
  return t.s;
}

std::vector<Toks> CallReadings(Walker& w, const std::vector<ss::Word*>& words, int depth) {
  Toks base;
  base.reserve(words.size());
  for (const ss::Word* word : words) {
    NodeSubsts(w, word, depth);
    Tok t = WordTok(word);
    if (t.dialect) w.Mark(kReasonShellDialect);
    base.push_back(std::move(t));
  }
  std::vector<Toks> readings;
  if (ReadingsAgree(base)) {
    readings.push_back(TakeReading(w, words, std::move(base)));
    return readings;
  }
  readings.push_back(ReadingToks(w, words, base, Reading::kSplit));
  Toks b = ReadingToks(w, words, base, Reading::kNoSplit);
  if (b != readings[0]) readings.push_back(std::move(b));
  return readings;
}

void Call(Walker& w, const ss::CallExpr* call, Redirs own, const StmtContext& ctx) {
  std::vector<std::string> saved_env = std::move(w.env);
  w.env.clear();
  for (const ss::Assign* a : call->assigns) {
    if (a->value != nullptr) {
      NodeSubsts(w, a->value, ctx.depth);
      if (a->name != nullptr) CmdEnv(w, a->name->value, ctx.depth, WordTok(a->value));
    }
    if (a->array != nullptr) NodeSubsts(w, a->array, ctx.depth);
    if (a->index != nullptr) NodeSubsts(w, a->index, ctx.depth);
    if (a->name != nullptr) w.SetEnv(a->name->value, AssignValue(a));
  }
  if (call->args.empty()) {
    for (const ss::Assign* a : call->assigns) {
      if (a->name != nullptr) {
        Bind(w, a->name->value, AssignBinding(w, a));
      } else {
        Clobber(w);
      }
    }
  } else {
    std::vector<Toks> readings = CallReadings(w, call->args, ctx.depth);
    RunReadings(w, call, readings, own, ctx);
    for (const ss::Assign* a : call->assigns) {
      if (a->name != nullptr) Forget(w, a->name->value);
    }
  }
  w.env = std::move(saved_env);
}

void Command(Walker& w, const ss::Stmt* stmt, const StmtContext& ctx) {
  const ss::Node* cmd = stmt->cmd;
  if (cmd == nullptr) return;
  std::vector<const ss::Redirect*> storage;
  switch (cmd->kind) {
    case ss::Kind::kCallExpr:
      Call(w, static_cast<const ss::CallExpr*>(cmd), stmt->redirs, ctx);
      return;
    case ss::Kind::kIfClause: {
      StmtContext c = ctx;
      c.inherited = WithOwn(ctx, stmt, storage);
      IfClause(w, static_cast<const ss::IfClause*>(cmd), c);
      return;
    }
    case ss::Kind::kWhileClause:
    case ss::Kind::kForClause: {
      StmtContext c = ctx;
      c.inherited = WithOwn(ctx, stmt, storage);
      Loop(w, cmd, c);
      return;
    }
    case ss::Kind::kCaseClause: {
      StmtContext c = ctx;
      c.inherited = WithOwn(ctx, stmt, storage);
      CaseClause(w, static_cast<const ss::CaseClause*>(cmd), c);
      return;
    }
    case ss::Kind::kCoprocClause:
      Isolated(w, [&] { WalkStmt(w, static_cast<const ss::CoprocClause*>(cmd)->stmt, ctx); });
      return;
    case ss::Kind::kFuncDecl:
      FuncDecl(w, static_cast<const ss::FuncDecl*>(cmd), ctx.depth);
      return;
    case ss::Kind::kTimeClause:
      WalkStmt(w, static_cast<const ss::TimeClause*>(cmd)->stmt, ctx);
      return;
    case ss::Kind::kBlock: {
      StmtContext c = ctx;
      c.inherited = WithOwn(ctx, stmt, storage);
      WalkStmts(w, static_cast<const ss::Block*>(cmd)->stmts, c);
      return;
    }
    case ss::Kind::kSubshell: {
      StmtContext c = ctx;
      c.inherited = WithOwn(ctx, stmt, storage);
      Isolated(w, [&] { WalkStmts(w, static_cast<const ss::Subshell*>(cmd)->stmts, c); });
      return;
    }
    case ss::Kind::kBinaryCmd: {
      Hidden h(w);
      const auto* b = static_cast<const ss::BinaryCmd*>(cmd);
      if (IsPipe(b)) {
        Pipeline(w, b, ctx);
      } else {
        Outcome o = AndOrCmd(w, b, ctx);
        w.scope.vars = Merge2(std::move(o.success), std::move(o.failure));
      }
      return;
    }
    case ss::Kind::kDeclClause: {
      const auto* d = static_cast<const ss::DeclClause*>(cmd);
      DeclAssigns(w, d, ctx.depth);
      NodeSubsts(w, d, ctx.depth);
      DeclEffects(w, d);
      return;
    }
    default:
      NodeSubsts(w, cmd, ctx.depth);
      return;
  }
}

}  // namespace

void WalkProgram(Walker& w, const ss::Program& prog) {
  w.scope = Prescan(prog, prog.Text());
  WalkStmts(w, prog.Stmts(), StmtContext{});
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
    Isolated(w, [&] { Command(w, stmt, ctx); });
  } else {
    Command(w, stmt, ctx);
  }
}

void NodeSubsts(Walker& w, const ss::Node* node, int depth) {
  if (node == nullptr) return;
  // Most words are text alone, with nothing below them to run.
  if (const auto* word = ss::As<ss::Word>(node); word != nullptr && IsTextWord(word)) return;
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
    Isolated(w, [&] { WalkStmts(w, *stmts, StmtContext{kOriginSubst, depth + 1, output, {}}); });
    w.env = std::move(saved_env);
    w.pipe = saved_pipe;
    w.stage = saved_stage;
    return false;
  });
}

Toks BaseToks(const std::vector<ss::Word*>& words) {
  Toks out;
  out.reserve(words.size());
  for (const ss::Word* word : words) out.push_back(WordTok(word));
  return out;
}

namespace {

// A dynamic or unsafe token that a reading keeps as it is: with its literal
// base, and a dynamic one with whether it could be a name.
void KeepAsTyped(const Walker& w, const ss::Word* word, Tok& t) {
  t.base = LiteralBase(w, word);
  if (t.dyn) t.nameish = CouldBeName(word);
}

}  // namespace

Toks ReadingToks(const Walker& w, const std::vector<ss::Word*>& words, const Toks& base, Reading reading) {
  Toks out;
  out.reserve(words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    const Tok& t = base[i];
    if (!t.dyn && !t.unsafe) {
      out.push_back(t);
      continue;
    }
    if (t.dyn && !t.procsub) {
      if (std::optional<Fields> fields = ExpandWord(w, words[i], reading)) {
        for (std::string& f : *fields) out.push_back(LiteralTok(std::move(f)));
        continue;
      }
    }
    Tok kept = t;
    KeepAsTyped(w, words[i], kept);
    out.push_back(std::move(kept));
  }
  return out;
}

Toks TakeReading(const Walker& w, const std::vector<ss::Word*>& words, Toks base) {
  // No word is expanded: the reading is the base, each dynamic or unsafe
  // token kept as ReadingToks keeps it.
  for (size_t i = 0; i < words.size(); ++i) {
    if (base[i].dyn || base[i].unsafe) KeepAsTyped(w, words[i], base[i]);
  }
  return base;
}

bool ReadingsAgree(const Toks& base) {
  return std::none_of(base.begin(), base.end(), [](const Tok& t) { return t.dyn && !t.procsub; });
}

bool UnsplitReading(const Toks& a, const Toks& b) {
  size_t cur = 0;
  for (const Tok& t : b) {
    if (cur < a.size() && t == a[cur]) {
      ++cur;
      continue;
    }
    if (t.dyn || t.unsafe || t.s.find_first_of(" \t\n") == std::string::npos) return false;
    for (const std::string& f : SplitFields(t.s)) {
      if (cur >= a.size() || !(a[cur] == LiteralTok(f))) return false;
      ++cur;
    }
  }
  return cur == a.size();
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
