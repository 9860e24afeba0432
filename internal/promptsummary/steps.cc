#include "internal/promptsummary/steps.h"
#include "internal/promptsummary/strings.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "internal/promptsummary/field.h"
#include "internal/promptsummary/text.h"
#include "internal/shellsyntax/literal.h"
#include "internal/shellsyntax/parse.h"
#include "internal/shellsyntax/walk.h"
#include "internal/textfmt/fold.h"

namespace tovra::promptsummary {
namespace ss = shellsyntax;
namespace {

std::vector<std::string> WithNote(const std::vector<std::string>& notes, std::string note) {
  std::vector<std::string> out = notes;
  out.push_back(std::move(note));
  return out;
}

bool IsPipe(const ss::Node* n) {
  const auto* b = ss::As<ss::BinaryCmd>(n);
  return b && (b->op == ss::BinCmdOp::kPipe || b->op == ss::BinCmdOp::kPipeAll);
}

void FlattenPipe(const ss::BinaryCmd* b, std::vector<const ss::Stmt*>* out) {
  for (const ss::Stmt* s : {b->x, b->y}) {
    if (s && IsPipe(s->cmd)) {
      FlattenPipe(ss::As<ss::BinaryCmd>(s->cmd), out);
    } else if (s) {
      out->push_back(s);
    }
  }
}

bool PartsDynamic(const std::vector<ss::Node*>& parts, bool inside_quotes) {
  for (const ss::Node* p : parts) {
    switch (p->kind) {
      case ss::Kind::kParamExp:
      case ss::Kind::kCmdSubst:
      case ss::Kind::kArithmExp:
        return true;
      case ss::Kind::kProcSubst:
        if (!inside_quotes) return true;
        break;
      case ss::Kind::kDblQuoted:
        if (!inside_quotes && PartsDynamic(ss::As<ss::DblQuoted>(p)->parts, true)) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

// The value of a word of plain unquoted text, else empty.
std::string PlainLiteral(const ss::Word* w) {
  std::string out;
  for (const ss::Node* p : w->parts) {
    const auto* lit = ss::As<ss::Lit>(p);
    if (!lit) return "";
    out += ss::UnquotedLiteral(lit->value);
  }
  return out;
}

class Walker {
 public:
  Walker(std::string_view src, std::string_view needle, const WordsAnalysis& analysis,
         std::chrono::steady_clock::time_point deadline)
      : src_(src), needle_(needle), top_(analysis.top), deadline_(deadline) {}

  StepsAnswer Run() {
    auto prog = ss::Parse(src_);
    if (!prog) return {};
    split_ = SplitShell(src_);
    PrePass(*prog);
    out_.functions = !funcs_.empty();
    out_.aliases = !aliases_.empty();
    for (const ss::Stmt* s : prog->Stmts()) Stmt(s, {}, 0);
    if (late_) return {};
    return {std::move(out_), true};
  }

 private:
  std::string Text(const ss::Node* n) const {
    if (!n || n->pos > n->end || n->end > src_.size()) return "";
    return std::string(src_.substr(n->pos, n->end - n->pos));
  }

  bool Late() {
    if (!late_ && ++ticks_ % 16 == 0 && std::chrono::steady_clock::now() > deadline_) late_ = true;
    return late_;
  }

  void PrePass(const ss::Program& prog) {
    ss::Walk(prog, [&](const ss::Node* n) {
      if (const auto* f = ss::As<ss::FuncDecl>(n); f && f->name) funcs_.insert(std::string(f->name->value));
      if (const auto* c = ss::As<ss::CallExpr>(n); c && c->args.size() > 1 && PlainLiteral(c->args[0]) == "alias") {
        for (std::size_t i = 1; i < c->args.size(); ++i) {
          const std::string u = Unquote(Text(c->args[i]));
          const auto eq = u.find('=');
          if (eq != std::string::npos && eq > 0) aliases_.insert(u.substr(0, eq));
        }
      }
      return true;
    });
  }

  void Add(RawStep step) {
    const std::string k = step.Key();
    if (const auto it = index_.find(k); it != index_.end()) {
      ++out_.steps[it->second].count;
      return;
    }
    if (out_.steps.size() < kMaxSteps) {
      step.count = 1;
      index_.emplace(k, out_.steps.size());
      out_.steps.push_back(std::move(step));
      return;
    }
    if (!out_.late && !needle_.empty() && IndexFold(Join(step.words, " "), needle_)) {
      step.count = 1;
      out_.late = std::move(step);
      out_.late_from = out_.more;
    }
    ++out_.more;
  }

  void Stmts(const std::vector<ss::Stmt*>& stmts, const std::vector<std::string>& notes, int depth) {
    for (const ss::Stmt* s : stmts) Stmt(s, notes, depth);
  }

  void Stmt(const ss::Stmt* s, const std::vector<std::string>& notes, int depth) {
    if (!s || Late()) return;
    if (depth > kMaxStepDepth) {
      ++out_.more;
      return;
    }
    auto [own_writes, own_stdin] = Redirs(s->redirs);
    const ss::Node* cmd = s->cmd;
    const bool simple = ss::As<ss::CallExpr>(cmd) || ss::As<ss::DeclClause>(cmd);
    if (simple) {
      StepStdin in = own_stdin.note.empty() ? inh_reads_ : own_stdin;
      std::vector<std::string> writes = own_writes;
      writes.insert(writes.end(), inh_writes_.begin(), inh_writes_.end());
      if (const auto* c = ss::As<ss::CallExpr>(cmd)) {
        Call(c, s, notes, writes, depth, in);
      } else {
        Decl(ss::As<ss::DeclClause>(cmd), notes, writes, depth, in);
      }
      return;
    }
    const bool scoped = !own_writes.empty() || !own_stdin.note.empty();
    auto saved_writes = inh_writes_;
    auto saved_reads = inh_reads_;
    if (scoped) {
      inh_writes_.insert(inh_writes_.end(), own_writes.begin(), own_writes.end());
      if (!own_stdin.note.empty()) inh_reads_ = own_stdin;
    }
    Compound(cmd, notes, depth);
    if (scoped) {
      inh_writes_ = std::move(saved_writes);
      inh_reads_ = std::move(saved_reads);
    }
  }

  void Compound(const ss::Node* cmd, const std::vector<std::string>& notes, int depth) {
    if (!cmd) return;
    const int d = depth + 1;
    switch (cmd->kind) {
      case ss::Kind::kIfClause:
        for (const auto* c = ss::As<ss::IfClause>(cmd); c; c = c->else_) {
          Stmts(c->cond, notes, d);
          Stmts(c->then, notes, d);
        }
        break;
      case ss::Kind::kWhileClause: {
        const auto* w = ss::As<ss::WhileClause>(cmd);
        const auto loop = WithNote(notes, "in a loop");
        Stmts(w->cond, loop, d);
        Stmts(w->body, loop, d);
        break;
      }
      case ss::Kind::kForClause: {
        const auto* f = ss::As<ss::ForClause>(cmd);
        Substs(f->loop, notes, depth);
        Stmts(f->body, WithNote(notes, "in a loop"), d);
        break;
      }
      case ss::Kind::kCaseClause: {
        const auto* c = ss::As<ss::CaseClause>(cmd);
        Substs(c->word, notes, depth);
        for (const auto* item : c->items) Stmts(item->stmts, notes, d);
        break;
      }
      case ss::Kind::kFuncDecl: {
        const auto* f = ss::As<ss::FuncDecl>(cmd);
        Stmt(f->body, WithNote(notes, "inside helper " + (f->name ? std::string(f->name->value) : "")), d);
        break;
      }
      case ss::Kind::kTimeClause:
        Stmt(ss::As<ss::TimeClause>(cmd)->stmt, notes, d);
        break;
      case ss::Kind::kCoprocClause:
        Stmt(ss::As<ss::CoprocClause>(cmd)->stmt, WithNote(notes, "as a coprocess"), d);
        break;
      case ss::Kind::kBlock:
        Stmts(ss::As<ss::Block>(cmd)->stmts, notes, d);
        break;
      case ss::Kind::kSubshell:
        Stmts(ss::As<ss::Subshell>(cmd)->stmts, WithNote(notes, "in a subshell"), d);
        break;
      case ss::Kind::kBinaryCmd: {
        const auto* b = ss::As<ss::BinaryCmd>(cmd);
        if (!IsPipe(b)) {
          Stmt(b->x, notes, d);
          Stmt(b->y, notes, d);
          break;
        }
        std::vector<const ss::Stmt*> elems;
        FlattenPipe(b, &elems);
        for (std::size_t i = 0; i < elems.size(); ++i) {
          if (i == 0) {
            Stmt(elems[i], notes, d);
            continue;
          }
          const std::string prev = LastProgram(elems[i - 1]);
          Stmt(elems[i], WithNote(notes, prev.empty() ? "piped" : "piped from " + prev), d);
        }
        break;
      }
      default:
        Substs(cmd, notes, depth);
        break;
    }
  }

  void Decl(const ss::DeclClause* c, const std::vector<std::string>& notes, const std::vector<std::string>& writes,
            int depth, const StepStdin& in) {
    RawStep step;
    step.words.push_back(c->variant ? std::string(c->variant->value) : "");
    for (const auto* a : c->args) step.words.push_back(Text(a));
    step.notes = notes;
    step.writes = writes;
    step.reads = in;
    Add(std::move(step));
    Substs(c, notes, depth);
  }

  // The analysed text of a simple command is its whole statement with the
  // bodies of its heredocs, so a heredoc fed to a shell shows its programs.
  std::string CallText(const ss::CallExpr* c, const ss::Stmt* s) const {
    std::uint32_t from = c->pos, to = c->end;
    if (s) {
      from = std::min(from, s->pos);
      to = std::max(to, s->end);
      for (const auto* r : s->redirs) {
        if (r->hdoc) to = std::max(to, r->hdoc->end);
      }
    }
    if (from > to || to > src_.size()) return Text(c);
    return std::string(src_.substr(from, to - from));
  }

  void Call(const ss::CallExpr* c, const ss::Stmt* stmt, const std::vector<std::string>& notes,
            const std::vector<std::string>& writes, int depth, const StepStdin& in) {
    std::vector<std::string> assigns;
    for (const auto* a : c->assigns) assigns.push_back(Text(a));
    if (c->args.empty()) {
      if (assigns.empty()) return;
      RawStep step;
      step.words = assigns;
      step.notes = WithNote(notes, "sets a variable");
      step.writes = writes;
      step.reads = in;
      Add(std::move(step));
      for (const auto* a : c->assigns) Substs(a, notes, depth);
      return;
    }
    RawStep step;
    for (const auto* w : c->args) step.words.push_back(Text(w));
    const std::string lit = PlainLiteral(c->args[0]);
    step.notes = notes;
    if (!lit.empty() && funcs_.contains(lit)) {
      step.notes.push_back("runs helper " + lit);
    } else if (!lit.empty() && aliases_.contains(lit)) {
      step.notes.push_back("runs alias " + lit);
    } else if (lit.empty() && PartsDynamic(c->args[0]->parts, false)) {
      step.notes.push_back(DynamicNote(c->args[0]));
    }
    const auto [analysis, ok] = ParseCall(CallText(c, stmt));
    if (ok) {
      const auto it = std::ranges::find_if(analysis->words, [](const hookwire::CommandWord& w) {
        return w.origin == shellwords::kOriginTop && !w.wrappers.empty();
      });
      if (it != analysis->words.end()) {
        for (std::size_t m = 1; m < step.words.size(); ++m) {
          if (!ProgMatches(step.words[m], it->prog)) continue;
          step.via = Join({step.words.begin(), step.words.begin() + static_cast<std::ptrdiff_t>(m)}, " ");
          step.words.erase(step.words.begin(), step.words.begin() + static_cast<std::ptrdiff_t>(m));
          break;
        }
      }
    }
    if (!assigns.empty()) {
      std::string via = Join(assigns, " ") + " " + step.via;
      while (!via.empty() && (via.back() == ' ' || via.back() == '\t')) via.pop_back();
      while (!via.empty() && (via.front() == ' ' || via.front() == '\t')) via.erase(0, 1);
      step.via = std::move(via);
    }
    step.writes = writes;
    step.reads = in;
    Add(std::move(step));
    if (ok) {
      std::string cur;
      for (const auto& w : analysis->words) {
        if (w.origin == shellwords::kOriginTop) {
          cur = w.prog;
          break;
        }
      }
      for (const auto& w : analysis->words) {
        std::string note;
        if (w.origin == shellwords::kOriginDashC) {
          note = "in " + cur + " -c";
        } else if (w.origin == shellwords::kOriginForwarded) {
          note = "run by " + cur;
        } else if (w.origin == shellwords::kOriginEvalLiteral) {
          note = "in eval";
        } else if (w.origin == shellwords::kOriginHeredocShell) {
          note = "in a heredoc run by " + cur;
        } else {
          continue;
        }
        RawStep extra;
        extra.words.push_back(w.prog);
        for (const auto& a : w.argv) extra.words.push_back(a == kDynArg ? std::string(kEllipsis) : a);
        extra.notes = WithNote(notes, std::move(note));
        extra.via = Join(w.wrappers, " ");
        Add(std::move(extra));
      }
    }
    for (const auto* a : c->assigns) Substs(a, notes, depth);
    for (const auto* w : c->args) Substs(w, notes, depth);
  }

  std::pair<const shellwords::Result*, bool> ParseCall(const std::string& text) {
    if (const auto it = parsed_.find(text); it != parsed_.end()) {
      return {&it->second, it->second.status == shellwords::kStatusOk};
    }
    if (parsed_.size() >= kMaxStepAnalyses) return {nullptr, false};
    shellwords::Options o;
    o.fold_case = true;
    o.on_calling_thread = true;  // the walk keeps its own deadline
    const auto& r = parsed_.emplace(text, shellwords::Parse(text, o)).first->second;
    return {&r, r.status == shellwords::kStatusOk};
  }

  void Substs(const ss::Node* node, const std::vector<std::string>& notes, int depth) {
    if (!node) return;
    ss::Walk(node, [&](const ss::Node* n) {
      if (const auto* p = ss::As<ss::ProcSubst>(n)) {
        Stmts(p->stmts, WithNote(notes, p->output ? "in >( \u2026 )" : "in <( \u2026 )"), depth + 1);
        return false;
      }
      if (const auto* c = ss::As<ss::CmdSubst>(n)) {
        Stmts(c->stmts, WithNote(notes, c->backquote ? "in ` \u2026 `" : "in $( \u2026 )"), depth + 1);
        return false;
      }
      return true;
    });
  }

  std::pair<std::vector<std::string>, StepStdin> Redirs(const std::vector<ss::Redirect*>& redirs) {
    std::vector<std::string> writes;
    StepStdin in;
    for (const auto* r : redirs) {
      const std::string n = r->fd ? std::string(r->fd->value) : "";
      const std::string w = Text(r->word);
      switch (r->op) {
        case ss::RedirOp::kIn:
          in = {"< " + w, {}};
          break;
        case ss::RedirOp::kDupIn:
          break;
        case ss::RedirOp::kDupOut:
          if (w == "-" || (!w.empty() && std::ranges::all_of(w, [](char ch) { return ch >= '0' && ch <= '9'; })))
            break;
          writes.push_back(n + ">& " + w);
          break;
        case ss::RedirOp::kHeredoc:
        case ss::RedirOp::kDashHeredoc: {
          auto lines = HeredocBody(Text(r->hdoc), Unquote(w));
          const auto count = static_cast<std::int64_t>(lines.size());
          in = {fmt::format("heredoc, {} line{}", count, count == 1 ? "" : "s"), std::move(lines)};
          out_.heredoc = true;
          break;
        }
        case ss::RedirOp::kHerestring:
          in = {n + "<<< " + w, {}};
          break;
        default:
          writes.push_back(n + std::string(ss::RedirOpText(r->op)) + " " + w);
          break;
      }
    }
    return {std::move(writes), std::move(in)};
  }

  std::string LastProgram(const ss::Stmt* s) {
    std::string last;
    ss::Walk(s, [&](const ss::Node* n) {
      if (ss::As<ss::CmdSubst>(n) || ss::As<ss::ProcSubst>(n)) return false;
      if (const auto* c = ss::As<ss::CallExpr>(n); c && !c->args.empty()) last = Text(c->args[0]);
      return true;
    });
    return last;
  }

  std::string DynamicNote(const ss::Word* w) {
    const auto lp = LiteralProgram(src_, Text(w), w->pos, top_, split_.cmds);
    if (!lp) return "program named at run time";
    const std::string head = "$" + lp->first + " set on this line: " + lp->first + "=";
    return head + ShortProgram(lp->second, 80 - static_cast<std::int64_t>(CountRunes(head)));
  }

  std::string_view src_, needle_;
  const std::set<std::string>& top_;
  std::chrono::steady_clock::time_point deadline_;
  SplitResult split_;
  std::set<std::string> funcs_, aliases_;
  std::map<std::string, std::size_t> index_;
  std::map<std::string, shellwords::Result> parsed_;
  std::vector<std::string> inh_writes_;
  StepStdin inh_reads_;
  StepsResult out_;
  unsigned ticks_ = 0;
  bool late_ = false;
};


}  // namespace

std::string RawStep::Key() const {
  std::string k = Join(words, std::string_view("\0", 1));
  k += '\x01';
  k += Join(notes, std::string_view("\0", 1));
  k += '\x01';
  k += via;
  k += '\x01';
  k += Join(writes, std::string_view("\0", 1));
  k += '\x01';
  k += reads.note;
  k += '\x02';
  k += Join(reads.hdoc, "\n");
  return k;
}

std::vector<std::string> HeredocBody(std::string_view body, std::string_view delimiter) {
  if (body.ends_with('\n')) body.remove_suffix(1);
  auto strip_tabs = [](std::string_view v) {
    while (!v.empty() && v.front() == '\t') v.remove_prefix(1);
    return v;
  };
  const auto nl = body.rfind('\n');
  if (nl != std::string_view::npos && strip_tabs(body.substr(nl + 1)) == delimiter) {
    body = body.substr(0, nl);
  } else if (strip_tabs(body) == delimiter) {
    body = {};
  }
  std::vector<std::string> lines;
  if (body.empty()) return lines;
  for (std::size_t from = 0;;) {
    const auto p = body.find('\n', from);
    lines.emplace_back(body.substr(from, p == std::string_view::npos ? std::string_view::npos : p - from));
    if (p == std::string_view::npos) break;
    from = p + 1;
  }
  return lines;
}

bool ProgMatches(std::string_view word, std::string_view program) {
  const std::string base = BaseName(Unquote(word));
  if (textfmt::EqualFold(base, program)) return true;
  if (base.size() >= 4 && textfmt::EqualFold(std::string_view(base).substr(base.size() - 4), ".exe")) {
    return textfmt::EqualFold(std::string_view(base).substr(0, base.size() - 4), program);
  }
  return false;
}

StepsAnswer WalkSteps(std::string_view command, std::string_view needle, const WordsAnalysis& analysis,
                      std::chrono::steady_clock::time_point deadline) {
  return Walker(command, needle, analysis, deadline).Run();
}

StepsAnswer ShellSteps(std::string_view command, std::string_view needle, std::chrono::nanoseconds timeout) {
  const auto blank = command.find_first_not_of(" \t\r\n\v\f");
  if (blank == std::string_view::npos) return {};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto analysis = AnalyseShell(command);
  const bool accepted = analysis.status == shellwords::kStatusOk || analysis.status == shellwords::kStatusNoProgram ||
                        (analysis.status == shellwords::kStatusCapped && !analysis.words.empty());
  if (!accepted) return {};
  // The walk reads the clock as it goes and stops at the deadline with the
  // same answer as a timeout, so it runs here: nothing outlives the call.
  try {
    auto a = WalkSteps(command, needle, AnalyseWords(analysis), deadline);
    if (std::chrono::steady_clock::now() > deadline) return {};
    return a;
  } catch (...) {
    return {};
  }
}

}  // namespace tovra::promptsummary
