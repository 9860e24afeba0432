#include "internal/shellwords/record_walk.h"

#include <re2/re2.h>

#include <cctype>

#include "internal/shellsyntax/walk.h"
#include "internal/shellwords/deadline.h"
#include "internal/shellwords/depth.h"
#include "internal/shellwords/parse.h"
#include "internal/shellwords/tables.h"
#include "internal/shellwords/walker.h"
#include "internal/textfmt/ascii.h"

namespace tovra::shellwords {

namespace ss = tovra::shellsyntax;

namespace {

struct Patterns {
  RE2 placeholder{R"(\[tovra:(?:masked|redacted):([a-z0-9:-]+)\]|<tovra:masked:([a-z0-9:-]+)>|TPH_([A-Z0-9_]+))"};
  RE2 bare{R"(^[A-Za-z0-9][A-Za-z0-9._+-]{0,63}$)"};
  RE2 flag{R"(^--?[A-Za-z0-9][A-Za-z0-9._-]{0,62}$)"};
  RE2 number{R"(^-?[0-9]+(\.[0-9]+)?$)"};
  RE2 host{R"(^[a-z0-9]([a-z0-9.-]*[a-z0-9])?:[0-9]{1,5}$|^[0-9]{1,3}(\.[0-9]{1,3}){3}(:[0-9]{1,5})?$)"};
  RE2 url_scheme{R"(^[a-zA-Z][a-zA-Z0-9+.-]*://)"};
};

// Built on first use and never released: late walks may still read it.
const Patterns& Pats() {
  static const Patterns* p = new Patterns;
  return *p;
}

bool Matches(const RE2& re, std::string_view text) { return RE2::PartialMatch(text, re); }

// The word's text when it is made only of plain text, single-quoted text
// or double-quoted plain text; nullopt otherwise.
std::optional<std::string> Literal(const ss::Word* word) {
  if (word == nullptr) return std::nullopt;
  std::string out;
  for (const ss::Node* part : word->parts) {
    switch (part->kind) {
      case ss::Kind::kLit:
        out.append(static_cast<const ss::Lit*>(part)->value);
        break;
      case ss::Kind::kSglQuoted:
        out.append(static_cast<const ss::SglQuoted*>(part)->value);
        break;
      case ss::Kind::kDblQuoted:
        for (const ss::Node* inner : static_cast<const ss::DblQuoted*>(part)->parts) {
          if (inner->kind != ss::Kind::kLit) return std::nullopt;
          out.append(static_cast<const ss::Lit*>(inner)->value);
        }
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

size_t WordLen(const ss::Word* word) {
  if (word == nullptr || word->parts.empty()) return 0;
  return word->parts.back()->end - word->parts.front()->pos;
}

class RecordWalker {
 public:
  explicit RecordWalker(std::function<std::string(std::string_view)> mask)
      : mask_(std::move(mask)) {}

  void Stmts(const std::vector<ss::Stmt*>& stmts, int depth) {
    for (size_t i = 0; i < stmts.size(); ++i) {
      if (i > 0) chain_ = ";";
      Stmt(stmts[i], depth);
    }
  }

  std::vector<Segment> TakeSegments() { return std::move(segs_); }

 private:
  void Stmt(const ss::Stmt* s, int depth) {
    if (s == nullptr || depth > kMaxDepth || segs_.size() >= kMaxSegments) return;
    std::vector<Redir> redirs = Redirs(s->redirs, depth);
    Cmd(s->cmd, depth, std::move(redirs));
  }

  void Cmd(const ss::Node* cmd, int depth, std::vector<Redir> redirs) {
    if (cmd == nullptr) return;
    switch (cmd->kind) {
      case ss::Kind::kCallExpr:
        Call(static_cast<const ss::CallExpr*>(cmd), depth, std::move(redirs));
        return;
      case ss::Kind::kBlock:
        Stmts(static_cast<const ss::Block*>(cmd)->stmts, depth);
        return;
      case ss::Kind::kSubshell:
        Stmts(static_cast<const ss::Subshell*>(cmd)->stmts, depth + 1);
        return;
      case ss::Kind::kBinaryCmd: {
        const auto* b = static_cast<const ss::BinaryCmd*>(cmd);
        if (b->op == ss::BinCmdOp::kPipe || b->op == ss::BinCmdOp::kPipeAll) {
          Pipeline(b, depth);
        } else {
          AndOr(b, depth);
        }
        return;
      }
      case ss::Kind::kIfClause:
        for (const auto* c = static_cast<const ss::IfClause*>(cmd); c != nullptr; c = c->else_) {
          Stmts(c->cond, depth);
          Stmts(c->then, depth);
        }
        return;
      case ss::Kind::kWhileClause: {
        const auto* w = static_cast<const ss::WhileClause*>(cmd);
        Stmts(w->cond, depth);
        Stmts(w->body, depth);
        return;
      }
      case ss::Kind::kForClause:
        Stmts(static_cast<const ss::ForClause*>(cmd)->body, depth);
        return;
      case ss::Kind::kCaseClause:
        for (const ss::CaseItem* item : static_cast<const ss::CaseClause*>(cmd)->items) {
          Stmts(item->stmts, depth);
        }
        return;
      case ss::Kind::kFuncDecl:
        Stmt(static_cast<const ss::FuncDecl*>(cmd)->body, depth + 1);
        return;
      case ss::Kind::kTimeClause:
      case ss::Kind::kCoprocClause:
      case ss::Kind::kLetClause:
      case ss::Kind::kArithmCmd:
      case ss::Kind::kTestClause:
      case ss::Kind::kDeclClause:
        Substs(cmd, depth);
        return;
      default:
        return;
    }
  }

  static bool IsAndOr(const ss::BinaryCmd* b) {
    return b != nullptr && (b->op == ss::BinCmdOp::kAndAnd || b->op == ss::BinCmdOp::kOrOr);
  }
  static bool IsPipe(const ss::BinaryCmd* b) {
    return b != nullptr && (b->op == ss::BinCmdOp::kPipe || b->op == ss::BinCmdOp::kPipeAll);
  }

  // Left-associative and-or chains are unrolled without recursion.
  void AndOr(const ss::BinaryCmd* root, int depth) {
    std::vector<const ss::BinaryCmd*> spine{root};
    const ss::Stmt* left = root->x;
    while (left != nullptr && left->redirs.empty()) {
      const auto* inner = ss::As<ss::BinaryCmd>(left->cmd);
      if (!IsAndOr(inner)) break;
      spine.push_back(inner);
      left = inner->x;
    }
    Stmt(left, depth);
    for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
      chain_ = (*it)->op == ss::BinCmdOp::kAndAnd ? "&&" : "||";
      Stmt((*it)->y, depth);
    }
  }

  void Pipeline(const ss::BinaryCmd* root, int depth) {
    std::vector<const ss::Stmt*> stages;
    std::vector<const ss::Stmt*> todo{root->y, root->x};
    while (!todo.empty()) {
      const ss::Stmt* s = todo.back();
      todo.pop_back();
      const auto* inner = s != nullptr ? ss::As<ss::BinaryCmd>(s->cmd) : nullptr;
      if (IsPipe(inner) && s->redirs.empty()) {
        todo.push_back(inner->y);
        todo.push_back(inner->x);
      } else {
        stages.push_back(s);
      }
    }
    const int saved = pipe_;
    for (size_t k = 0; k < stages.size(); ++k) {
      if (k > 0) chain_ = "|";
      pipe_ = static_cast<int>(k) + 1;
      Stmt(stages[k], depth);
    }
    pipe_ = saved;
  }

  // Walks the command and process substitutions below node; their segments
  // stand apart (chain "none", pipe 0) at depth + 1.
  void Substs(const ss::Node* node, int depth) {
    if (node == nullptr) return;
    ss::Walk(node, [&](const ss::Node* n) {
      const std::vector<ss::Stmt*>* stmts = nullptr;
      if (const auto* cs = ss::As<ss::CmdSubst>(n)) stmts = &cs->stmts;
      if (const auto* ps = ss::As<ss::ProcSubst>(n)) stmts = &ps->stmts;
      if (stmts == nullptr) return true;
      std::string saved_chain = std::move(chain_);
      const int saved_pipe = pipe_;
      chain_.clear();
      pipe_ = 0;
      Stmts(*stmts, depth + 1);
      chain_ = std::move(saved_chain);
      pipe_ = saved_pipe;
      return false;
    });
  }

  void Call(const ss::CallExpr* call, int depth, std::vector<Redir> redirs) {
    Segment seg;
    seg.chain = chain_.empty() ? "none" : chain_;
    chain_.clear();
    seg.pipe = pipe_;
    seg.depth = depth;
    seg.redir = std::move(redirs);
    for (const ss::Assign* a : call->assigns) Substs(a, depth);
    for (const ss::Word* w : call->args) Substs(w, depth);

    const auto& args = call->args;
    size_t i = 0;
    while (i < args.size()) {
      std::optional<std::string> lit = Literal(args[i]);
      if (!lit) break;
      std::string base = BaseName(*lit);
      if (!IsWrapper(base)) break;
      i = SkipWrapperOperands(base, args, i + 1);
      seg.wrap.push_back(std::move(base));
    }
    if (i < args.size()) {
      if (std::optional<std::string> lit = Literal(args[i])) {
        std::string base = BaseName(*lit);
        if (Bare(base)) seg.prog = std::move(base);
      }
      ++i;
    }
    for (; i < args.size(); ++i) Argument(seg, args[i]);
    segs_.push_back(std::move(seg));
  }

  static size_t SkipWrapperOperands(std::string_view name, const std::vector<ss::Word*>& words,
                                    size_t start) {
    const WrapperShape& shape = GetTables().Shape(name);
    size_t i = start;
    if (!shape.subcommand.empty() && i < words.size()) {
      std::optional<std::string> lit = Literal(words[i]);
      if (lit && *lit == shape.subcommand) ++i;
    }
    int count = shape.operands;
    while (i < words.size()) {
      std::optional<std::string> lit = Literal(words[i]);
      if (!lit) break;
      const std::string& t = *lit;
      if (t == "--") return i + 1;
      if (!t.starts_with('-') || t == "-") {
        if (name == "env" && t.find('=') != std::string::npos) {
          ++i;
          continue;
        }
        if (count == 0) break;
        --count;
        ++i;
        continue;
      }
      bool takes_value = false;
      if (t.find('=') == std::string::npos) {
        for (std::string_view f : shape.value_flags) takes_value = takes_value || f == t;
      }
      i += takes_value ? 2 : 1;
    }
    return std::min(i, words.size());
  }

  std::string Masked(const std::string& text) const { return mask_ ? mask_(text) : text; }

  bool Bare(const std::string& text) const {
    return Matches(Pats().bare, text) && PlaceholderRule(text).empty() && Masked(text) == text;
  }

  void Argument(Segment& seg, const ss::Word* word) {
    std::optional<std::string> lit = Literal(word);
    if (!lit) {
      seg.args.push_back({"literal", "none", LenClass(WordLen(word))});
      return;
    }
    const std::string& text = *lit;
    std::string rule = PlaceholderRule(Masked(text));
    if (!rule.empty()) {
      seg.args.push_back({"secret", std::move(rule), "m"});
      return;
    }
    if (text.size() > 1 && text.starts_with('-') && !Matches(Pats().number, text)) {
      size_t eq = text.find('=');
      std::string name = text.substr(0, eq);
      std::optional<std::string> value;
      if (eq != std::string::npos) value = text.substr(eq + 1);
      if (!name.starts_with("--") && name.size() > 3) {
        name = text.substr(0, 2);
        value = text.substr(2);
      }
      if (Matches(Pats().flag, name)) {
        seg.flags.push_back(name);
      } else {
        seg.args.push_back({"literal", "none", LenClass(name.size())});
      }
      if (value) seg.args.push_back({Role(*value), "none", LenClass(value->size())});
      return;
    }
    std::string role = Role(text);
    if (role == "literal" && seg.pos.size() < 2 && seg.flags.empty() && seg.args.empty() &&
        Bare(text)) {
      seg.pos.push_back(text);
      return;
    }
    seg.args.push_back({std::move(role), "none", LenClass(text.size())});
  }

  std::vector<Redir> Redirs(const std::vector<ss::Redirect*>& redirs, int depth) {
    std::vector<Redir> out;
    for (const ss::Redirect* r : redirs) {
      Redir rd;
      if (r->fd != nullptr) {
        std::string_view fd = r->fd->value;
        bool digits = !r->fd_var && !fd.empty();
        for (char c : fd) digits = digits && c >= '0' && c <= '9';
        rd.op = digits ? std::string(fd) : "{fd}";
      }
      rd.op.append(ss::RedirOpText(r->op));
      switch (r->op) {
        case ss::RedirOp::kDupIn:
        case ss::RedirOp::kDupOut:
          rd.role = "fd";
          break;
        case ss::RedirOp::kHeredoc:
        case ss::RedirOp::kDashHeredoc:
        case ss::RedirOp::kHerestring:
          rd.role = "literal";
          break;
        default: {
          std::optional<std::string> target = Literal(r->word);
          rd.role = target && *target == "/dev/null" ? "devnull" : "path";
          break;
        }
      }
      Substs(r->word, depth + 1);
      out.push_back(std::move(rd));
    }
    return out;
  }

  std::function<std::string(std::string_view)> mask_;
  std::vector<Segment> segs_;
  std::string chain_;
  int pipe_ = 0;
};

}  // namespace

std::string BaseName(std::string_view text) {
  if (text.empty()) return ".";
  while (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
  if (text == "/") return "/";
  size_t slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

std::string PlaceholderRule(std::string_view text) {
  std::string g1, g2, g3;
  if (!RE2::PartialMatch(text, Pats().placeholder, &g1, &g2, &g3)) return "";
  std::string rule = !g1.empty() ? g1 : !g2.empty() ? g2 : g3;
  if (rule.empty()) return "masked";
  for (char& c : rule) {
    if (c == '_' || c == ':') c = '-';
  }
  return textfmt::LowerASCII(rule);
}

std::string Role(std::string_view text) {
  const Patterns& p = Pats();
  if (Matches(p.url_scheme, text)) return "url";
  if (text.find_first_of(" \t\n") != std::string_view::npos) return "literal";
  if (text.find_first_of("*?[") != std::string_view::npos) return "glob";
  if (Matches(p.host, textfmt::LowerASCII(text))) return "host";
  if (text.find_first_of("/\\.") != std::string_view::npos || text.starts_with('~')) return "path";
  if (Matches(p.number, text)) return "number";
  return "literal";
}

std::string LenClass(size_t length) {
  if (length <= 8) return "s";
  if (length <= 64) return "m";
  return "l";
}

std::optional<std::vector<Segment>> WalkRecord(std::string_view text,
                                               std::function<std::string(std::string_view)> mask,
                                               std::chrono::nanoseconds timeout) {
  if (text.size() > kMaxInputBytes || LexicalDepth(text) > kMaxLexicalDepth) return std::nullopt;
  GetTables();
  Pats();
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kDefaultTimeout;
  using Report = std::optional<std::vector<Segment>>;
  std::optional<Report> got = RunWithDeadline<Report>(
      timeout,
      [text = std::string(text), mask = std::move(mask)]() -> Report {
        auto prog = Walker::ParseProgram(text);
        if (!prog) return std::nullopt;
        RecordWalker w(mask);
        w.Stmts(prog->Stmts(), 0);
        return w.TakeSegments();
      },
      []() -> Report { return std::nullopt; });
  if (!got) return std::nullopt;
  return std::move(*got);
}

}  // namespace tovra::shellwords
