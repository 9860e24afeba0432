#include "internal/shellsyntax/parser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace tovra::shellsyntax {
namespace {

// Thrown inside the parser only; ParseInto turns it into a SyntaxError.
struct Fail {
  SyntaxErrorKind kind;
  uint32_t pos;
  std::string msg;
};

bool IsNameStart(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(int c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }
bool IsBlank(int c) { return c == ' ' || c == '\t'; }
// Characters that end an unquoted word (and -1, the end of the text).
constexpr auto kMeta = [] {
  std::array<bool, 256> t{};
  for (char c : std::string_view(" \t\n;&|()<>")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();
bool IsMeta(int c) { return static_cast<unsigned>(c) < kMeta.size() ? kMeta[static_cast<unsigned>(c)] : c == -1; }
bool IsName(std::string_view s) {
  if (s.empty() || !IsNameStart(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!IsNameChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

constexpr std::string_view kClosers[] = {"then", "elif", "else", "fi", "do", "done", "esac", "}"};
bool IsCloser(std::string_view w) {
  return std::find(std::begin(kClosers), std::end(kClosers), w) != std::end(kClosers);
}

constexpr std::string_view kUnaryTests[] = {"-a", "-b", "-c", "-d", "-e", "-f", "-g", "-h", "-k",
                                            "-p", "-r", "-s", "-t", "-u", "-w", "-x", "-G", "-L",
                                            "-N", "-O", "-S", "-z", "-n", "-o", "-v", "-R"};
constexpr std::string_view kBinaryTests[] = {"=",   "==",  "!=",  "=~",  "<",   ">",   "-eq", "-ne",
                                             "-lt", "-le", "-gt", "-ge", "-nt", "-ot", "-ef"};

// How the parts reader treats the characters of one word.
struct WordMode {
  bool meta_stops = false;   // blanks and metacharacters end the word (unquoted words)
  bool dq = false;           // inside "...": an unescaped '"' ends it
  bool squote = true;        // ' starts a single-quoted part
  bool dquote = true;        // " starts a double-quoted part
  bool extglob = false;      // ?( *( +( @( !( start an extended glob
  bool brace_stop = false;   // } at brace depth 0 ends it
  char stop1 = 0;            // further characters that end it at depth 0
  char stop2 = 0;
  bool regex = false;        // =~ operand: parentheses nest and hold blanks and |
};

class Parser {
 public:
  Parser(std::string_view src, Program* prog, int max_depth, int depth)
      : s_(src), lim_(static_cast<uint32_t>(src.size())), prog_(prog), max_depth_(max_depth), depth_(depth) {}

  std::vector<Stmt*> ParseProgram() {
    std::vector<Stmt*> stmts = ParseStmtList(false);
    SkipBlanks();
    if (Cur() != -1) Unexpected();
    FinishPendingHeredocs();
    return stmts;
  }

  // Parses the whole text like ParseProgram, counting in *done the
  // top-level statements that were read in full (terminated, their
  // here-document bodies read) before any error.
  std::vector<Stmt*> ParseProgramCounting(std::vector<Stmt*>* stmts, size_t* done) {
    for (;;) {
      SkipNewlines();
      if (pending_.empty()) *done = stmts->size();
      if (AtListEnd()) break;
      Stmt* st = ParseAndOr();
      stmts->push_back(st);
      EndStmt(st);
      if (pending_.empty()) *done = stmts->size();
    }
    SkipBlanks();
    if (Cur() != -1) Unexpected();
    FinishPendingHeredocs();
    *done = stmts->size();
    return *stmts;
  }

  // Parses a command substitution's text (from backquotes) in full.
  std::vector<Stmt*> ParseNestedProgram() { return ParseProgram(); }

  // Parses a here-document body (unquoted delimiter) in full.
  std::vector<Node*> ParseHeredocBody() {
    std::vector<Node*> parts;
    WordMode m;
    m.squote = false;
    m.dquote = false;
    ReadParts(m, parts);
    return parts;
  }

  uint32_t Pos() const { return p_; }

 private:
  // ------------------------------------------------------------ errors

  [[noreturn]] void Error(uint32_t pos, std::string msg) { throw Fail{SyntaxErrorKind::kSyntax, pos, std::move(msg)}; }

  [[noreturn]] void Unexpected() {
    uint32_t at = Skip(p_);
    int c = At(at);
    if (c == -1) Error(at, "unexpected end of input");
    if (c == '\n') Error(at, "unexpected newline");
    std::string tok = TokenAt(at);
    Error(at, "unexpected " + Quote(tok));
  }

  // The operator or word that starts at q, for messages.
  std::string TokenAt(uint32_t q) {
    static constexpr std::string_view kOps[] = {";;&", "<<<", "<<-", "&>>", ";;", ";&", "&&", "||", "|&",
                                                "<<",  ">>",  "<&",  ">&",  "<>", ">|", "&>", ";",  "&",
                                                "|",   "(",   ")",   "<",   ">"};
    std::string_view rest = s_.substr(q, std::min<size_t>(lim_ - q, 3));
    for (std::string_view op : kOps) {
      if (rest.substr(0, op.size()) == op) return std::string(op);
    }
    uint32_t e = q;
    while (e < lim_ && e - q < 40 && !IsMeta(static_cast<unsigned char>(s_[e]))) ++e;
    if (e == q) e = q + 1;
    return std::string(s_.substr(q, e - q));
  }

  struct Deeper {
    Deeper(Parser* p, uint32_t at) : p_(p) {
      if (++p_->depth_ > p_->max_depth_) {
        throw Fail{SyntaxErrorKind::kTooDeep, at,
                   "nesting deeper than " + std::to_string(p_->max_depth_) + " levels"};
      }
    }
    ~Deeper() { --p_->depth_; }
    Parser* p_;
  };

  // ------------------------------------------------------- characters

  bool IsCont(uint32_t q) const { return q + 1 < lim_ && s_[q] == '\\' && s_[q + 1] == '\n'; }
  uint32_t Skip(uint32_t q) const {
    while (IsCont(q)) q += 2;
    return q;
  }
  int At(uint32_t q) const { return q < lim_ ? static_cast<unsigned char>(s_[q]) : -1; }
  int Cur() {
    // Only a backslash can start a line continuation.
    if (p_ < lim_ && s_[p_] != '\\') return static_cast<unsigned char>(s_[p_]);
    p_ = Skip(p_);
    return At(p_);
  }
  // The k-th character after the current one, line continuations skipped.
  int Ahead(int k) {
    uint32_t q = Skip(p_);
    for (int i = 0; i < k; ++i) {
      if (q >= lim_) return -1;
      q = Skip(q + 1);
    }
    return At(q);
  }
  void Adv() {
    p_ = Skip(p_);
    if (p_ < lim_) ++p_;
  }
  bool Eat(std::string_view op) {
    uint32_t q = Skip(p_);
    for (char c : op) {
      if (At(q) != static_cast<unsigned char>(c)) return false;
      q = Skip(q + 1);
    }
    for (size_t i = 0; i < op.size(); ++i) Adv();
    return true;
  }
  bool Looking(std::string_view op) {
    uint32_t q = Skip(p_);
    for (char c : op) {
      if (At(q) != static_cast<unsigned char>(c)) return false;
      q = Skip(q + 1);
    }
    return true;
  }

  void SkipBlanks() {
    for (;;) {
      int c = Cur();
      if (IsBlank(c)) {
        Adv();
      } else if (c == '#') {
        while (p_ < lim_ && s_[p_] != '\n') ++p_;
      } else {
        return;
      }
    }
  }

  // Consumes one newline and reads the bodies of the here-documents that
  // wait for it.
  void Newline() {
    Adv();
    ReadHeredocBodies();
  }

  void SkipNewlines() {
    for (;;) {
      SkipBlanks();
      if (Cur() != '\n') return;
      Newline();
    }
  }

  // A reserved-word candidate, held by value (the parser asks for one at
  // every command and list end).
  class Keyword {
   public:
    operator std::string_view() const { return {text_, size_}; }
    bool empty() const { return size_ == 0; }
    friend bool operator==(const Keyword& k, std::string_view s) { return std::string_view(k) == s; }
    void Push(char c) { text_[size_++] = c; }
    size_t size() const { return size_; }
    static constexpr size_t kMax = 9;

   private:
    char text_[kMax];
    uint8_t size_ = 0;
  };

  // The reserved word at the current position, or "" when the next word is
  // not a plain unquoted reserved-word candidate. Does not consume.
  Keyword PeekKeyword() {
    // Asked several times at the same place (list end, "!", the command).
    if (p_ == kw_at_ && lim_ == kw_lim_) return kw_;
    kw_at_ = p_;
    kw_lim_ = lim_;
    kw_ = ReadKeyword();
    return kw_;
  }
  Keyword ReadKeyword() {
    uint32_t q = Skip(p_);
    Keyword w;
    while (q < lim_ && w.size() < Keyword::kMax) {
      int c = At(q);
      if (IsMeta(c)) break;
      if (!((c >= 'a' && c <= 'z') || c == '{' || c == '}' || c == '[' || c == ']' || c == '!')) return {};
      w.Push(static_cast<char>(c));
      q = Skip(q + 1);
    }
    if (!IsMeta(At(q))) return {};
    return w;
  }
  void EatKeyword(std::string_view kw) {
    for (size_t i = 0; i < kw.size(); ++i) Adv();
  }
  void ExpectKeyword(std::string_view kw, uint32_t opened, std::string_view what) {
    SkipBlanks();
    if (PeekKeyword() != kw) {
      if (Cur() == -1) {
        Error(Skip(p_), "expected " + Quote(kw) + " to close " + std::string(what) + " opened at offset " +
                            std::to_string(opened));
      }
      uint32_t at = Skip(p_);
      Error(at, "expected " + Quote(kw) + ", found " + Quote(TokenAt(at)));
    }
    EatKeyword(kw);
  }

  // --------------------------------------------------- statement lists

  // True when the current position ends a statement list: end of input,
  // ")", a case-item terminator or a closing reserved word.
  bool AtListEnd() {
    int c = Cur();
    if (c == -1 || c == ')') return true;
    if (c == ';' && (Ahead(1) == ';' || Ahead(1) == '&')) return true;
    Keyword kw = PeekKeyword();
    return !kw.empty() && IsCloser(kw);
  }

  // The terminator after a statement of a list: ";" or "&" (which runs it in
  // the background) ends it there, a newline moves on; else the list must
  // end.
  void EndStmt(Stmt* st) {
    SkipBlanks();
    int c = Cur();
    if (c == ';' && Ahead(1) != ';' && Ahead(1) != '&') {
      Adv();
      st->end = p_;
    } else if (c == '&' && Ahead(1) != '&' && Ahead(1) != '>') {
      Adv();
      st->background = true;
      st->end = p_;
    } else if (c == '\n') {
      Newline();
    } else if (!AtListEnd()) {
      Unexpected();
    }
  }

  std::vector<Stmt*> ParseStmtList(bool need_one, uint32_t opened = 0, std::string_view what = "") {
    std::vector<Stmt*> stmts;
    stmts.reserve(4);
    for (;;) {
      SkipNewlines();
      if (AtListEnd()) break;
      Stmt* st = ParseAndOr();
      stmts.push_back(st);
      EndStmt(st);
    }
    if (need_one && stmts.empty()) {
      if (Cur() == -1) {
        Error(Skip(p_), "unexpected end of input in " + std::string(what) + " opened at offset " +
                            std::to_string(opened));
      }
      Unexpected();
    }
    return stmts;
  }

  Stmt* ParseAndOr() {
    Stmt* x = ParsePipeline();
    for (;;) {
      SkipBlanks();
      BinCmdOp op;
      uint32_t op_pos = Skip(p_);
      if (Looking("&&")) {
        op = BinCmdOp::kAndAnd;
      } else if (Looking("||")) {
        op = BinCmdOp::kOrOr;
      } else {
        return x;
      }
      Adv();
      Adv();
      SkipNewlines();
      Stmt* y = ParsePipeline();
      x = Binary(op, op_pos, x, y);
    }
  }

  Stmt* Binary(BinCmdOp op, uint32_t op_pos, Stmt* x, Stmt* y) {
    auto* b = prog_->New<BinaryCmd>(x->pos, y->end);
    b->op = op;
    b->op_pos = op_pos;
    b->x = x;
    b->y = y;
    auto* st = prog_->New<Stmt>(x->pos, y->end);
    st->cmd = b;
    return st;
  }

  // [!] [time [-p]] command [| command]...
  Stmt* ParsePipeline() {
    SkipBlanks();
    uint32_t start = Skip(p_);
    bool negated = false;
    while (PeekKeyword() == "!") {
      EatKeyword("!");
      negated = !negated;
      SkipBlanks();
      if (AtCommandEnd()) {
        // Bare "!"s negate nothing; the statement keeps the mark.
        auto* st = prog_->New<Stmt>(start, p_);
        st->negated = true;
        return st;
      }
    }
    if (start != Skip(p_)) {
      Stmt* st = ParsePipeline();
      st->negated = st->negated != negated;
      st->pos = start;
      return st;
    }
    Keyword kw = PeekKeyword();
    if (kw == "time") {
      Deeper d(this, start);
      EatKeyword("time");
      auto* tc = prog_->New<TimeClause>(start, p_);
      SkipBlanks();
      if (PeekWordIs("-p")) {
        Adv();
        Adv();
        tc->posix = true;
        tc->end = p_;
        SkipBlanks();
      }
      if (!AtCommandEnd()) {
        tc->stmt = ParsePipeline();
        tc->end = tc->stmt->end;
      }
      auto* st = prog_->New<Stmt>(start, tc->end);
      st->cmd = tc;
      return st;
    }
    Stmt* x = ParseCommand();
    for (;;) {
      SkipBlanks();
      uint32_t op_pos = Skip(p_);
      BinCmdOp op;
      if (Looking("|&")) {
        op = BinCmdOp::kPipeAll;
        Adv();
        Adv();
      } else if (Cur() == '|' && Ahead(1) != '|') {
        op = BinCmdOp::kPipe;
        Adv();
      } else {
        return x;
      }
      SkipNewlines();
      Stmt* y = ParseCommand();
      x = Binary(op, op_pos, x, y);
    }
  }

  bool PeekWordIs(std::string_view w) {
    if (!Looking(w)) return false;
    uint32_t q = Skip(p_);
    for (size_t i = 0; i < w.size(); ++i) q = Skip(q + 1);
    return IsMeta(At(q));
  }

  // Nothing more of this command: a separator, a list end or end of input.
  bool AtCommandEnd() {
    int c = Cur();
    if (c == -1 || c == '\n' || c == ';' || c == ')') return true;
    if (c == '&' && Ahead(1) != '>') return true;
    if (c == '|') return true;
    Keyword kw = PeekKeyword();
    return !kw.empty() && IsCloser(kw);
  }

  // --------------------------------------------------------- commands

  Stmt* ParseCommand() {
    Deeper d(this, p_);
    SkipBlanks();
    uint32_t start = Skip(p_);
    int c = Cur();
    if (c == '(') {
      Node* cmd = Ahead(1) == '(' ? ParseDoubleParen() : ParseSubshell();
      return CompoundTail(start, cmd);
    }
    Keyword kw = PeekKeyword();
    if (!kw.empty()) {
      Node* cmd = nullptr;
      if (kw == "if") {
        cmd = ParseIf(true);
      } else if (kw == "while" || kw == "until") {
        cmd = ParseWhile(kw == "until");
      } else if (kw == "for" || kw == "select") {
        cmd = ParseFor(kw == "select");
      } else if (kw == "case") {
        cmd = ParseCase();
      } else if (kw == "{") {
        cmd = ParseBlock();
      } else if (kw == "[[") {
        cmd = ParseTest();
      } else if (kw == "function") {
        return ParseFunction(start);
      } else if (kw == "coproc") {
        return ParseCoproc(start);
      } else if (IsCloser(kw) || kw == "!" || kw == "]]" || kw == "in") {
        Unexpected();
      }
      if (cmd != nullptr) return CompoundTail(start, cmd);
    }
    return ParseSimple(start);
  }

  // Redirections after a compound command.
  Stmt* CompoundTail(uint32_t start, Node* cmd) {
    auto* st = prog_->New<Stmt>(start, cmd->end);
    st->cmd = cmd;
    for (;;) {
      SkipBlanks();
      if (!RedirectAhead()) break;
      Redirect* r = ParseRedirect();
      st->redirs.push_back(r);
      st->end = r->end;
    }
    SkipBlanks();
    if (!AtCommandEnd() && !Looking("&&") && !Looking("||")) Unexpected();
    return st;
  }

  bool IsCompoundStart() {
    int c = Cur();
    if (c == '(') return true;
    Keyword kw = PeekKeyword();
    return kw == "if" || kw == "while" || kw == "until" || kw == "for" || kw == "select" || kw == "case" ||
           kw == "{" || kw == "[[";
  }

  Stmt* ParseCompoundStmt(std::string_view what) {
    SkipBlanks();
    if (!IsCompoundStart()) {
      if (Cur() == -1) Error(Skip(p_), "expected a compound command as " + std::string(what));
      uint32_t at = Skip(p_);
      Error(at, "expected a compound command as " + std::string(what) + ", found " + Quote(TokenAt(at)));
    }
    return ParseCommand();
  }

  Node* ParseSubshell() {
    uint32_t start = Skip(p_);
    Adv();
    auto* sub = prog_->New<Subshell>(start, start);
    sub->stmts = ParseStmtList(true, start, "subshell");
    if (Cur() != ')') {
      if (Cur() == -1) Error(Skip(p_), "unclosed \"(\" opened at offset " + std::to_string(start));
      Unexpected();
    }
    Adv();
    sub->end = p_;
    return sub;
  }

  // (( ... )) when the parentheses close as "))", else a subshell in a subshell.
  Node* ParseDoubleParen() {
    uint32_t start = Skip(p_);
    uint32_t inner = Skip(Skip(start + 1) + 1);
    int64_t close = ScanParens(inner);
    if (close >= 0 && At(Skip(static_cast<uint32_t>(close) + 1)) == ')') {
      auto* ac = prog_->New<ArithmCmd>(start, start);
      ArithRegion(inner, static_cast<uint32_t>(close), &ac->x, &ac->unparsed);
      p_ = Skip(static_cast<uint32_t>(close) + 1) + 1;
      ac->end = p_;
      return ac;
    }
    return ParseSubshell();
  }

  Node* ParseBlock() {
    uint32_t start = Skip(p_);
    EatKeyword("{");
    auto* b = prog_->New<Block>(start, start);
    b->stmts = ParseStmtList(true, start, "\"{\"");
    ExpectKeyword("}", start, "\"{\"");
    b->end = p_;
    return b;
  }

  IfClause* ParseIf(bool is_if) {
    uint32_t start = Skip(p_);
    EatKeyword(is_if ? "if" : "elif");
    auto* ic = prog_->New<IfClause>(start, start);
    ic->cond = ParseStmtList(true, start, is_if ? "\"if\"" : "\"elif\"");
    ExpectKeyword("then", start, is_if ? "\"if\"" : "\"elif\"");
    ic->then = ParseStmtList(true, start, "\"then\"");
    SkipBlanks();
    Keyword kw = PeekKeyword();
    if (kw == "elif") {
      ic->else_ = ParseIf(false);
      ic->end = ic->else_->end;
      return ic;
    }
    if (kw == "else") {
      uint32_t epos = Skip(p_);
      EatKeyword("else");
      auto* el = prog_->New<IfClause>(epos, epos);
      el->is_else = true;
      el->then = ParseStmtList(true, epos, "\"else\"");
      ic->else_ = el;
    }
    ExpectKeyword("fi", start, "\"if\"");
    ic->end = p_;
    if (ic->else_ != nullptr && ic->else_->is_else) ic->else_->end = p_;
    return ic;
  }

  Node* ParseWhile(bool until) {
    uint32_t start = Skip(p_);
    EatKeyword(until ? "until" : "while");
    auto* wc = prog_->New<WhileClause>(start, start);
    wc->until = until;
    wc->cond = ParseStmtList(true, start, until ? "\"until\"" : "\"while\"");
    ExpectKeyword("do", start, until ? "\"until\"" : "\"while\"");
    wc->body = ParseStmtList(true, start, "\"do\"");
    ExpectKeyword("done", start, "\"do\"");
    wc->end = p_;
    return wc;
  }

  Node* ParseFor(bool select) {
    uint32_t start = Skip(p_);
    EatKeyword(select ? "select" : "for");
    auto* fc = prog_->New<ForClause>(start, start);
    fc->select = select;
    SkipBlanks();
    if (!select && Looking("((")) {
      uint32_t lp = Skip(p_);
      uint32_t inner = Skip(Skip(lp + 1) + 1);
      int64_t close = ScanParens(inner);
      if (close < 0 || At(Skip(static_cast<uint32_t>(close) + 1)) != ')') {
        Error(lp, "unclosed \"((\" of a for loop");
      }
      auto* cl = prog_->New<CStyleLoop>(lp, lp);
      std::vector<uint32_t> semis = ScanSemicolons(inner, static_cast<uint32_t>(close));
      if (semis.size() != 2) Error(lp, "a for loop's \"((\" needs exactly three expressions");
      ArithRegion(inner, semis[0], &cl->init, &cl->init_unparsed);
      ArithRegion(semis[0] + 1, semis[1], &cl->cond, &cl->cond_unparsed);
      ArithRegion(semis[1] + 1, static_cast<uint32_t>(close), &cl->post, &cl->post_unparsed);
      p_ = Skip(static_cast<uint32_t>(close) + 1) + 1;
      cl->end = p_;
      fc->loop = cl;
      SkipBlanks();
      if (Cur() == ';') Adv();
      SkipNewlines();
    } else {
      uint32_t npos = Skip(p_);
      Word* w = ReadPlainWord();
      if (w == nullptr) {
        Error(npos, std::string("expected a variable name after ") + (select ? "\"select\"" : "\"for\""));
      }
      auto* it = prog_->New<WordIter>(npos, w->end);
      it->name = w;
      fc->loop = it;
      SkipNewlines();
      if (PeekKeyword() == "in") {
        EatKeyword("in");
        it->in_list = true;
        it->end = p_;
        for (;;) {
          SkipBlanks();
          int c = Cur();
          if (c == ';' || c == '\n') break;
          if (c == -1) Error(Skip(p_), "unexpected end of input in the word list of a loop");
          Word* item = ReadPlainWord();
          if (item == nullptr) Unexpected();
          it->items.push_back(item);
          it->end = item->end;
        }
        if (Cur() == ';') {
          Adv();
        } else {
          Newline();
        }
        SkipNewlines();
      } else if (Cur() == ';') {
        Adv();
        SkipNewlines();
      }
    }
    SkipBlanks();
    Keyword kw = PeekKeyword();
    if (kw == "{") {
      uint32_t bpos = Skip(p_);
      EatKeyword("{");
      fc->braces = true;
      fc->body = ParseStmtList(true, bpos, "\"{\"");
      ExpectKeyword("}", bpos, "\"{\"");
    } else {
      ExpectKeyword("do", start, select ? "\"select\"" : "\"for\"");
      fc->body = ParseStmtList(true, start, "\"do\"");
      ExpectKeyword("done", start, "\"do\"");
    }
    fc->end = p_;
    return fc;
  }

  Node* ParseCase() {
    uint32_t start = Skip(p_);
    EatKeyword("case");
    auto* cc = prog_->New<CaseClause>(start, start);
    SkipBlanks();
    cc->word = ReadPlainWord();
    if (cc->word == nullptr) Error(Skip(p_), "expected a word after \"case\"");
    SkipNewlines();
    if (PeekKeyword() != "in") {
      uint32_t at = Skip(p_);
      Error(at, "expected \"in\" after the word of \"case\"");
    }
    EatKeyword("in");
    for (;;) {
      SkipNewlines();
      if (PeekKeyword() == "esac") break;
      if (Cur() == -1) Error(Skip(p_), "expected \"esac\" to close \"case\" opened at offset " + std::to_string(start));
      uint32_t ipos = Skip(p_);
      auto* item = prog_->New<CaseItem>(ipos, ipos);
      if (Cur() == '(') {
        Adv();
        SkipBlanks();
      }
      for (;;) {
        SkipBlanks();
        Word* pat = ReadPlainWord();
        if (pat == nullptr) Error(Skip(p_), "expected a pattern in \"case\"");
        item->patterns.push_back(pat);
        SkipBlanks();
        if (Cur() == '|') {
          Adv();
          continue;
        }
        break;
      }
      if (Cur() != ')') {
        if (Cur() == -1) Error(Skip(p_), "expected \")\" after a case pattern");
        Unexpected();
      }
      Adv();
      item->stmts = ParseStmtList(false);
      item->end = p_;
      SkipBlanks();
      if (Eat(";;&")) {
        item->op = CaseOp::kResume;
      } else if (Eat(";;")) {
        item->op = CaseOp::kBreak;
      } else if (Eat(";&")) {
        item->op = CaseOp::kFallthrough;
      } else {
        item->op = CaseOp::kNone;
        cc->items.push_back(item);
        SkipNewlines();
        if (PeekKeyword() != "esac") {
          if (Cur() == -1) {
            Error(Skip(p_), "expected \"esac\" to close \"case\" opened at offset " + std::to_string(start));
          }
          Unexpected();
        }
        break;
      }
      item->end = p_;
      cc->items.push_back(item);
    }
    EatKeyword("esac");
    cc->end = p_;
    return cc;
  }

  Stmt* ParseFunction(uint32_t start) {
    EatKeyword("function");
    SkipBlanks();
    uint32_t npos = Skip(p_);
    Word* w = ReadPlainWord();
    const Lit* lit = w != nullptr && w->parts.size() == 1 ? As<Lit>(w->parts[0]) : nullptr;
    if (lit == nullptr) Error(npos, "expected a function name after \"function\"");
    auto* fd = prog_->New<FuncDecl>(start, start);
    fd->keyword = true;
    fd->name = const_cast<Lit*>(lit);
    SkipBlanks();
    if (Cur() == '(' && Ahead(1) != '(') {
      // "()" after the name, or a subshell as the body.
      uint32_t save = p_;
      Adv();
      SkipBlanks();
      if (Cur() == ')') {
        Adv();
        fd->parens = true;
      } else {
        p_ = save;
      }
    }
    SkipNewlines();
    fd->body = ParseCompoundStmt("a function body");
    fd->end = fd->body->end;
    auto* st = prog_->New<Stmt>(start, fd->end);
    st->cmd = fd;
    return st;
  }

  Stmt* ParseCoproc(uint32_t start) {
    EatKeyword("coproc");
    auto* cp = prog_->New<CoprocClause>(start, p_);
    SkipBlanks();
    if (IsCompoundStart()) {
      cp->stmt = ParseCommand();
    } else {
      uint32_t save = p_;
      Word* w = ReadPlainWord();
      const Lit* lit = w != nullptr && w->parts.size() == 1 ? As<Lit>(w->parts[0]) : nullptr;
      SkipBlanks();
      if (lit != nullptr && IsCompoundStart()) {
        cp->name = const_cast<Lit*>(lit);
        cp->stmt = ParseCommand();
      } else {
        p_ = save;
        if (AtCommandEnd()) Error(Skip(p_), "expected a command after \"coproc\"");
        cp->stmt = ParseCommand();
      }
    }
    cp->end = cp->stmt->end;
    auto* st = prog_->New<Stmt>(start, cp->end);
    st->cmd = cp;
    return st;
  }

  // ---------------------------------------------------- simple commands

  enum class ArgMode { kPlain, kDecl, kArrayWords };
  static constexpr size_t kArgsAtOnce = 8;

  Stmt* ParseSimple(uint32_t start) {
    auto* st = prog_->New<Stmt>(start, start);
    std::vector<Assign*> assigns;
    // Room for the words of most commands at once; the vector becomes the
    // command's own.
    std::vector<Word*> args;
    args.reserve(kArgsAtOnce);
    ArgMode mode = ArgMode::kPlain;
    DeclClause* decl = nullptr;
    bool let = false;
    for (;;) {
      SkipBlanks();
      if (RedirectAhead()) {
        Redirect* r = ParseRedirect();
        st->redirs.push_back(r);
        st->end = std::max(st->end, r->end);
        continue;
      }
      if (IsMeta(Cur()) && !ProcSubstAhead()) break;
      if (args.empty() && decl == nullptr) {
        if (Assign* a = TryAssign(true)) {
          assigns.push_back(a);
          st->end = std::max(st->end, a->end);
          continue;
        }
      } else if (mode == ArgMode::kDecl || mode == ArgMode::kArrayWords) {
        if (Assign* a = TryAssign(true)) {
          if (mode == ArgMode::kDecl) {
            decl->args.push_back(a);
            decl->end = a->end;
          } else {
            args.push_back(AssignAsWord(a));
          }
          st->end = std::max(st->end, a->end);
          continue;
        }
      }
      Word* w = ReadPlainWord();
      if (w == nullptr) break;
      st->end = std::max(st->end, w->end);
      if (decl != nullptr) {
        decl->args.push_back(DeclArg(w));
        decl->end = w->end;
        continue;
      }
      if (args.empty()) {
        const Lit* lit = w->parts.size() == 1 ? As<Lit>(w->parts[0]) : nullptr;
        std::string_view v = lit != nullptr ? lit->value : std::string_view();
        if (lit != nullptr && (v == "declare" || v == "typeset" || v == "local" || v == "export" ||
                               v == "readonly")) {
          decl = prog_->New<DeclClause>(assigns.empty() ? w->pos : assigns.front()->pos, w->end);
          decl->assigns = std::move(assigns);
          assigns.clear();
          decl->variant = const_cast<Lit*>(lit);
          mode = ArgMode::kDecl;
          continue;
        }
        if (lit != nullptr && (v == "eval" || v == "alias" || v == "let")) mode = ArgMode::kArrayWords;
        if (lit != nullptr && v == "let" && assigns.empty()) let = true;
        if (assigns.empty() && st->redirs.empty() && lit != nullptr) {
          SkipBlanks();
          if (Cur() == '(' && Ahead(1) != '(') return ParseFuncDef(start, const_cast<Lit*>(lit));
        }
      }
      args.push_back(w);
    }
    if (decl != nullptr) {
      st->cmd = decl;
    } else if (let) {
      auto* lc = prog_->New<LetClause>(args.front()->pos, args.back()->end);
      lc->args.assign(args.begin() + 1, args.end());
      for (Word* a : lc->args) lc->exprs.push_back(LetExpr(a));
      st->cmd = lc;
    } else if (!assigns.empty() || !args.empty()) {
      uint32_t cpos = assigns.empty() ? args.front()->pos : assigns.front()->pos;
      uint32_t cend = args.empty() ? assigns.back()->end : args.back()->end;
      if (!assigns.empty()) cend = std::max(cend, assigns.back()->end);
      auto* ce = prog_->New<CallExpr>(cpos, cend);
      ce->assigns = std::move(assigns);
      ce->args = std::move(args);
      st->cmd = ce;
    } else if (st->redirs.empty()) {
      Unexpected();
    }
    if (st->cmd != nullptr) {
      st->pos = std::min(st->pos, st->cmd->pos);
      st->end = std::max(st->end, st->cmd->end);
    }
    return st;
  }

  Stmt* ParseFuncDef(uint32_t start, Lit* name) {
    Adv();
    SkipBlanks();
    if (Cur() != ')') Unexpected();
    Adv();
    auto* fd = prog_->New<FuncDecl>(start, start);
    fd->parens = true;
    fd->name = name;
    SkipNewlines();
    fd->body = ParseCompoundStmt("a function body");
    fd->end = fd->body->end;
    auto* st = prog_->New<Stmt>(start, fd->end);
    st->cmd = fd;
    return st;
  }

  Assign* DeclArg(Word* w) {
    auto* a = prog_->New<Assign>(w->pos, w->end);
    const Lit* lit = w->parts.size() == 1 ? As<Lit>(w->parts[0]) : nullptr;
    if (lit != nullptr && IsName(lit->value)) {
      a->name = const_cast<Lit*>(lit);
    } else {
      a->naked = true;
      a->value = w;
    }
    return a;
  }

  // eval, alias and let take name=(...) arguments as plain text: the array
  // is written back into one word.
  Word* AssignAsWord(Assign* a) {
    auto* w = prog_->New<Word>(a->pos, a->end);
    std::string head(a->name->value);
    auto lit = [&](std::string text, uint32_t at) {
      auto* l = prog_->New<Lit>(at, at);
      l->value = prog_->Keep(std::move(text));
      w->parts.push_back(l);
    };
    auto append_parts = [&](Word* src) {
      if (src != nullptr) w->parts.insert(w->parts.end(), src->parts.begin(), src->parts.end());
    };
    if (a->index != nullptr) {
      lit(head + "[", a->pos);
      append_parts(a->index);
      head = "]";
    }
    head += a->append ? "+=" : (a->has_eq ? "=" : "");
    if (a->array == nullptr) {
      lit(head, a->pos);
      append_parts(a->value);
      return w;
    }
    lit(head + "(", a->pos);
    bool first = true;
    for (ArrayElem* e : a->array->elems) {
      if (!first) lit(" ", e->pos);
      first = false;
      if (e->index != nullptr) {
        lit("[", e->pos);
        append_parts(e->index);
        lit("]=", e->pos);
      }
      append_parts(e->value);
    }
    lit(")", a->end);
    return w;
  }

  Node* LetExpr(Word* w) {
    if (w->parts.size() != 1 || As<Lit>(w->parts[0]) == nullptr) return nullptr;
    Node* x = nullptr;
    bool unparsed = false;
    ArithRegion(w->pos, w->end, &x, &unparsed);
    return unparsed ? nullptr : x;
  }

  // name=value, name+=value, name[index]=value, name=(...) at the current
  // position; nullptr (position unchanged) when the text is not one.
  Assign* TryAssign(bool array_ok) {
    uint32_t save = p_;
    uint32_t start = Skip(p_);
    if (!IsNameStart(Cur())) return nullptr;
    std::string name;
    while (IsNameChar(Cur())) {
      name += static_cast<char>(Cur());
      Adv();
    }
    uint32_t name_end = p_;
    Word* index = nullptr;
    if (Cur() == '[') {
      uint32_t open = p_;
      int64_t close = ScanBrackets(open + 1);
      if (close < 0) {
        p_ = save;
        return nullptr;
      }
      p_ = static_cast<uint32_t>(close) + 1;
      if (!(Cur() == '=' || (Cur() == '+' && Ahead(1) == '='))) {
        p_ = save;
        return nullptr;
      }
      index = RegionWord(open + 1, static_cast<uint32_t>(close));
    }
    bool append = false;
    if (Cur() == '+' && Ahead(1) == '=') {
      append = true;
      Adv();
    } else if (Cur() != '=') {
      p_ = save;
      return nullptr;
    }
    Adv();
    auto* a = prog_->New<Assign>(start, p_);
    auto* n = prog_->New<Lit>(start, name_end);
    n->value = prog_->Keep(std::move(name));
    a->name = n;
    a->append = append;
    a->has_eq = true;
    a->index = index;
    if (Cur() == '(' && array_ok) {
      a->array = ParseArray();
      a->end = a->array->end;
      if (!IsMeta(Cur())) Unexpected();
      return a;
    }
    if (!IsMeta(Cur())) {
      a->value = ReadPlainWord();
      if (a->value != nullptr) a->end = a->value->end;
    }
    return a;
  }

  ArrayExpr* ParseArray() {
    uint32_t start = Skip(p_);
    Deeper d(this, start);
    Adv();
    auto* ar = prog_->New<ArrayExpr>(start, start);
    for (;;) {
      SkipNewlines();
      int c = Cur();
      if (c == ')') break;
      if (c == -1) Error(Skip(p_), "unclosed \"(\" of an array opened at offset " + std::to_string(start));
      uint32_t epos = Skip(p_);
      auto* el = prog_->New<ArrayElem>(epos, epos);
      if (c == '[') {
        int64_t close = ScanBrackets(epos + 1);
        if (close >= 0 && At(Skip(static_cast<uint32_t>(close) + 1)) == '=') {
          el->index = RegionWord(epos + 1, static_cast<uint32_t>(close));
          p_ = Skip(static_cast<uint32_t>(close) + 1) + 1;
          el->end = p_;
          if (!IsMeta(Cur())) {
            el->value = ReadPlainWord();
            el->end = el->value->end;
          }
          ar->elems.push_back(el);
          continue;
        }
      }
      el->value = ReadPlainWord();
      if (el->value == nullptr) Unexpected();
      el->end = el->value->end;
      ar->elems.push_back(el);
    }
    Adv();
    ar->end = p_;
    return ar;
  }

  // ------------------------------------------------------ redirections

  bool ProcSubstAhead() { return (Cur() == '<' || Cur() == '>') && Ahead(1) == '('; }

  bool RedirectAhead() {
    int c = Cur();
    if (c == '<' || c == '>') return Ahead(1) != '(';
    if (c == '&') return Ahead(1) == '>';
    if (IsDigit(c)) {
      int k = 1;
      while (IsDigit(Ahead(k))) ++k;
      int n = Ahead(k);
      return (n == '<' || n == '>') && Ahead(k + 1) != '(';
    }
    if (c == '{') {
      int k = 1;
      if (!IsNameStart(Ahead(k))) return false;
      while (IsNameChar(Ahead(k))) ++k;
      if (Ahead(k) != '}') return false;
      int n = Ahead(k + 1);
      return (n == '<' || n == '>') && Ahead(k + 2) != '(';
    }
    return false;
  }

  Redirect* ParseRedirect() {
    uint32_t start = Skip(p_);
    auto* r = prog_->New<Redirect>(start, start);
    int c = Cur();
    if (IsDigit(c) || c == '{') {
      bool var = c == '{';
      if (var) Adv();
      uint32_t fpos = Skip(p_);
      std::string fd;
      while (IsNameChar(Cur())) {
        fd += static_cast<char>(Cur());
        Adv();
      }
      auto* l = prog_->New<Lit>(fpos, p_);
      l->value = prog_->Keep(std::move(fd));
      if (var) Adv();
      r->fd = l;
      r->fd_var = var;
    }
    r->op_pos = Skip(p_);
    if (Eat("<<<")) {
      r->op = RedirOp::kHerestring;
    } else if (Eat("<<-")) {
      r->op = RedirOp::kDashHeredoc;
    } else if (Eat("<<")) {
      r->op = RedirOp::kHeredoc;
    } else if (Eat("<&")) {
      r->op = RedirOp::kDupIn;
    } else if (Eat("<>")) {
      r->op = RedirOp::kInOut;
    } else if (Eat("<")) {
      r->op = RedirOp::kIn;
    } else if (Eat(">>")) {
      r->op = RedirOp::kAppend;
    } else if (Eat(">&")) {
      r->op = RedirOp::kDupOut;
    } else if (Eat(">|")) {
      r->op = RedirOp::kClobber;
    } else if (Eat(">")) {
      r->op = RedirOp::kOut;
    } else if (Eat("&>>")) {
      r->op = RedirOp::kAllAppend;
    } else if (Eat("&>")) {
      r->op = RedirOp::kAllOut;
    } else {
      Unexpected();
    }
    SkipBlanks();
    uint32_t wpos = Skip(p_);
    r->word = ReadPlainWord();
    if (r->word == nullptr) {
      if (Cur() == -1) Error(wpos, "expected a word after " + Quote(RedirOpText(r->op)) + ", found end of input");
      Error(wpos, "expected a word after " + Quote(RedirOpText(r->op)) + ", found " + Quote(TokenAt(wpos)));
    }
    r->end = r->word->end;
    if (r->op == RedirOp::kHeredoc || r->op == RedirOp::kDashHeredoc) {
      r->delim_src = s_.substr(r->word->pos, r->word->end - r->word->pos);
      pending_.push_back(r);
    }
    return r;
  }

  // The delimiter of a here-document: its word after quote removal, and
  // whether any quoting was written.
  std::pair<std::string, bool> Delimiter(const Word* w) {
    std::string out;
    bool quoted = false;
    uint32_t q = w->pos;
    while (q < w->end) {
      if (IsCont(q)) {
        q += 2;
        continue;
      }
      char c = s_[q];
      if (c == '\\' && q + 1 < w->end) {
        quoted = true;
        out += s_[q + 1];
        q += 2;
      } else if (c == '\'') {
        quoted = true;
        ++q;
        while (q < w->end && s_[q] != '\'') out += s_[q++];
        ++q;
      } else if (c == '"') {
        quoted = true;
        ++q;
        while (q < w->end && s_[q] != '"') {
          if (s_[q] == '\\' && q + 1 < w->end &&
              (s_[q + 1] == '"' || s_[q + 1] == '\\' || s_[q + 1] == '$' || s_[q + 1] == '`')) {
            ++q;
          }
          out += s_[q++];
        }
        ++q;
      } else if (c == '$' && q + 1 < w->end && (s_[q + 1] == '\'' || s_[q + 1] == '"')) {
        ++q;
      } else {
        out += c;
        ++q;
      }
    }
    return {out, quoted};
  }

  void ReadHeredocBodies() {
    std::vector<Redirect*> todo;
    todo.swap(pending_);
    for (Redirect* r : todo) {
      auto [delim, quoted] = Delimiter(r->word);
      bool dash = r->op == RedirOp::kDashHeredoc;
      r->hdoc_quoted = quoted;
      r->delim = prog_->Keep(delim);
      uint32_t body_start = p_;
      uint32_t body_end = lim_;
      uint32_t after = lim_;
      std::string stripped;  // the body without leading tabs (<<- only)
      std::vector<uint32_t> map;
      uint32_t q = p_;
      while (q < lim_) {
        uint32_t ls = q;
        uint32_t le = q;
        // In an unquoted body a backslash-newline joins two lines before
        // the delimiter is looked for.
        std::string joined;
        for (;;) {
          while (le < lim_ && s_[le] != '\n') ++le;
          size_t bs = 0;
          while (!quoted && le - bs > ls && s_[le - 1 - bs] == '\\') ++bs;
          if (bs % 2 == 1 && le < lim_) {
            joined.append(s_.substr(q, le - 1 - q));
            q = ++le;
            continue;
          }
          joined.append(s_.substr(q, le - q));
          break;
        }
        q = ls;
        uint32_t ts = ls;
        if (dash) {
          while (ts < le && s_[ts] == '\t') ++ts;
        }
        std::string_view logical(joined);
        if (dash) logical.remove_prefix(std::min<size_t>(ts - ls, logical.size()));
        if (logical == delim) {
          body_end = ls;
          after = le < lim_ ? le + 1 : lim_;
          break;
        }
        uint32_t next = le < lim_ ? le + 1 : lim_;
        if (dash) {
          for (uint32_t i = ts; i < next; ++i) {
            stripped += s_[i];
            map.push_back(i);
          }
        }
        q = next;
      }
      if (q >= lim_) {
        body_end = lim_;
        after = lim_;
      }
      auto* body = prog_->New<Word>(body_start, body_end);
      if (body_end > body_start) {
        if (quoted) {
          auto* l = prog_->New<Lit>(body_start, body_end);
          l->value = dash ? prog_->Keep(stripped) : s_.substr(body_start, body_end - body_start);
          body->parts.push_back(l);
        } else if (dash) {
          map.push_back(body_end);
          body->parts = SubParseParts(std::move(stripped), std::move(map));
        } else {
          uint32_t save_lim = lim_;
          p_ = body_start;
          lim_ = body_end;
          body->parts = ParseHeredocBody();
          lim_ = save_lim;
        }
      }
      r->hdoc = body;
      p_ = after;
    }
  }

  void FinishPendingHeredocs() {
    for (Redirect* r : pending_) {
      r->hdoc = prog_->New<Word>(lim_, lim_);
      auto [delim, quoted] = Delimiter(r->word);
      r->hdoc_quoted = quoted;
      r->delim = prog_->Keep(std::move(delim));
    }
    pending_.clear();
  }

  // ------------------------------------------------------------ words

  // An unquoted word at the current position; nullptr when the current
  // character cannot start one.
  Word* ReadPlainWord() {
    if (IsMeta(Cur())) {
      int c = Cur();
      if (!((c == '<' || c == '>') && Ahead(1) == '(')) return nullptr;
    }
    WordMode m;
    m.meta_stops = true;
    m.extglob = true;
    auto* w = prog_->New<Word>(Skip(p_), Skip(p_));
    ReadParts(m, w->parts);
    if (w->parts.empty()) return nullptr;
    w->pos = w->parts.front()->pos;
    w->end = w->parts.back()->end;
    return w;
  }

  // A word made of the text between from and to (an index, a here-document
  // body): every character is literal except quotes, $ and backquotes.
  Word* RegionWord(uint32_t from, uint32_t to) {
    uint32_t save_p = p_;
    uint32_t save_lim = lim_;
    p_ = from;
    lim_ = to;
    auto* w = prog_->New<Word>(from, to);
    WordMode m;
    ReadParts(m, w->parts);
    if (Skip(p_) < lim_) Unexpected();
    p_ = save_p;
    lim_ = save_lim;
    return w;
  }

  // The literal being read. Most literals are their source text unchanged,
  // so the text is copied out only once a piece differs from the source or
  // a line continuation was skipped between two pieces; until then it is
  // the source span [pos, end).
  struct LitBuf {
    std::string text;  // the literal so far, when copied
    uint32_t pos = 0;
    uint32_t end = 0;
    bool open = false;
    bool copied = false;
  };

  // Adds the source text from at up to the current position, as it stands.
  void LitAddSource(LitBuf& b, uint32_t at) {
    if (!b.open) {
      b.open = true;
      b.pos = at;
      b.copied = false;
    } else if (b.copied || at != b.end) {
      LitAdd(b, at, s_.substr(at, p_ - at));
      return;
    }
    b.end = p_;
  }

  // Adds chars, read from at up to the current position.
  void LitAdd(LitBuf& b, uint32_t at, std::string_view chars) {
    const bool verbatim = p_ >= at && p_ - at == chars.size() && s_.substr(at, chars.size()) == chars;
    if (!b.open) {
      b.open = true;
      b.pos = at;
      b.copied = !verbatim;
      if (b.copied) b.text.assign(chars);
    } else if (b.copied || !verbatim || at != b.end) {
      if (!b.copied) {
        b.text.assign(s_.substr(b.pos, b.end - b.pos));
        b.copied = true;
      }
      b.text += chars;
    }
    b.end = p_;
  }
  void LitFlush(LitBuf& b, std::vector<Node*>& parts) {
    if (!b.open) return;
    auto* l = prog_->New<Lit>(b.pos, b.end);
    std::string_view src = s_.substr(b.pos, b.end - b.pos);
    l->value = !b.copied || src == b.text ? src : prog_->Keep(b.text);
    parts.push_back(l);
    b.open = false;
  }

  void ReadParts(const WordMode& m, std::vector<Node*>& parts) {
    LitBuf lit;
    int braces = 0;
    int parens = 0;  // regex mode only
    for (;;) {
      int c = Cur();
      uint32_t at = p_;
      if (c == -1) break;
      if (m.meta_stops && parens == 0) {
        if (m.regex) {
          if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == ')' ||
              (c == '|' && Ahead(1) == '|')) {
            if (!(c == ')' && parens > 0)) break;
          }
        } else if (IsMeta(c)) {
          if ((c == '<' || c == '>') && Ahead(1) == '(' && lit.open == false && parts.empty()) {
            LitFlush(lit, parts);
            parts.push_back(ParseProcSubst());
            continue;
          }
          break;
        }
      }
      if (m.dq && c == '"') break;
      if (m.brace_stop && braces == 0 && c == '}') break;
      if ((m.stop1 != 0 && c == m.stop1 && braces == 0) || (m.stop2 != 0 && c == m.stop2 && braces == 0)) break;
      if (m.regex && m.meta_stops) {
        if (c == '(') {
          ++parens;
          Adv();
          LitAdd(lit, at, "(");
          continue;
        }
        if (c == ')' && parens > 0) {
          --parens;
          Adv();
          LitAdd(lit, at, ")");
          continue;
        }
      }
      if (c == '\\') {
        Adv();
        if (p_ >= lim_) {
          LitAdd(lit, at, "\\");
          break;
        }
        ++p_;
        LitAddSource(lit, at);
        continue;
      }
      if (c == '\'' && m.squote) {
        LitFlush(lit, parts);
        parts.push_back(ParseSingle(at, false));
        continue;
      }
      if (c == '"' && m.dquote) {
        LitFlush(lit, parts);
        parts.push_back(ParseDouble(at, false));
        continue;
      }
      if (c == '`') {
        LitFlush(lit, parts);
        parts.push_back(ParseBackquote(m.dq));
        continue;
      }
      if (c == '$') {
        if (Node* n = ParseDollar(m)) {
          LitFlush(lit, parts);
          parts.push_back(n);
          continue;
        }
        Adv();
        LitAdd(lit, at, "$");
        continue;
      }
      if (m.extglob && (c == '?' || c == '*' || c == '+' || c == '@' || c == '!') && Ahead(1) == '(') {
        LitFlush(lit, parts);
        parts.push_back(ParseExtGlob());
        continue;
      }
      if (m.brace_stop) {
        if (c == '{') ++braces;
        if (c == '}') --braces;
      }
      Adv();
      LitAddSource(lit, at);
    }
    LitFlush(lit, parts);
  }

  SglQuoted* ParseSingle(uint32_t start, bool dollar) {
    // start is at $ or '; the opening quote is consumed here.
    if (dollar) Adv();
    Adv();
    uint32_t from = p_;
    while (p_ < lim_ && s_[p_] != '\'') {
      if (dollar && s_[p_] == '\\' && p_ + 1 < lim_) ++p_;
      ++p_;
    }
    if (p_ >= lim_) Error(start, "unclosed single quote");
    auto* sq = prog_->New<SglQuoted>(start, p_ + 1);
    sq->dollar = dollar;
    sq->value = s_.substr(from, p_ - from);
    ++p_;
    return sq;
  }

  DblQuoted* ParseDouble(uint32_t start, bool dollar) {
    if (dollar) Adv();
    Adv();
    auto* dq = prog_->New<DblQuoted>(start, start);
    dq->dollar = dollar;
    WordMode m;
    m.dq = true;
    m.squote = false;
    m.dquote = false;
    ReadParts(m, dq->parts);
    if (Cur() != '"') Error(start, "unclosed double quote");
    Adv();
    dq->end = p_;
    return dq;
  }

  Node* ParseExtGlob() {
    uint32_t start = Skip(p_);
    char op = static_cast<char>(Cur());
    Adv();
    uint32_t open = Skip(p_);
    int64_t close = ScanParens(open + 1);
    if (close < 0) Error(start, "unclosed \"" + std::string(1, op) + "(\"");
    auto* eg = prog_->New<ExtGlob>(start, static_cast<uint32_t>(close) + 1);
    eg->op = op;
    eg->pattern = NoConts(open + 1, static_cast<uint32_t>(close));
    p_ = static_cast<uint32_t>(close) + 1;
    return eg;
  }

  std::string_view NoConts(uint32_t from, uint32_t to) {
    std::string_view raw = s_.substr(from, to - from);
    if (raw.find("\\\n") == std::string_view::npos) return raw;
    std::string out;
    for (uint32_t q = from; q < to;) {
      if (IsCont(q)) {
        q += 2;
      } else if (s_[q] == '\\' && q + 1 < to) {
        out += s_[q];
        out += s_[q + 1];
        q += 2;
      } else {
        out += s_[q++];
      }
    }
    return prog_->Keep(std::move(out));
  }

  // $... at the current position; nullptr when the $ is a literal dollar.
  Node* ParseDollar(const WordMode& m) {
    uint32_t start = Skip(p_);
    int n = Ahead(1);
    if (n == '\'' && !m.dq) return ParseSingle(start, true);
    if (n == '"' && !m.dq) return ParseDouble(start, true);
    if (n == '(') {
      if (Ahead(2) == '(') {
        uint32_t inner = Skip(Skip(Skip(start + 1) + 1) + 1);
        int64_t close = ScanParens(inner);
        if (close >= 0 && At(Skip(static_cast<uint32_t>(close) + 1)) == ')') {
          Deeper d(this, start);
          auto* ae = prog_->New<ArithmExp>(start, start);
          ArithRegion(inner, static_cast<uint32_t>(close), &ae->x, &ae->unparsed);
          p_ = Skip(static_cast<uint32_t>(close) + 1) + 1;
          ae->end = p_;
          return ae;
        }
      }
      return ParseCmdSubst(start);
    }
    if (n == '[') {
      uint32_t inner = Skip(Skip(start + 1) + 1);
      int64_t close = ScanBrackets(inner);
      if (close < 0) Error(start, "unclosed \"$[\"");
      Deeper d(this, start);
      auto* ae = prog_->New<ArithmExp>(start, start);
      ae->bracket = true;
      ArithRegion(inner, static_cast<uint32_t>(close), &ae->x, &ae->unparsed);
      p_ = static_cast<uint32_t>(close) + 1;
      ae->end = p_;
      return ae;
    }
    if (n == '{') return ParseBraced(start, m.dq);
    if (IsNameStart(n)) {
      Adv();
      uint32_t np = Skip(p_);
      std::string name;
      while (IsNameChar(Cur())) {
        name += static_cast<char>(Cur());
        Adv();
      }
      auto* pe = prog_->New<ParamExp>(start, p_);
      pe->short_form = true;
      auto* l = prog_->New<Lit>(np, p_);
      l->value = prog_->Keep(std::move(name));
      pe->param = l;
      return pe;
    }
    if (IsDigit(n) || n == '@' || n == '*' || n == '#' || n == '?' || n == '-' || n == '$' || n == '!') {
      Adv();
      uint32_t np = Skip(p_);
      char ch = static_cast<char>(Cur());
      Adv();
      auto* pe = prog_->New<ParamExp>(start, p_);
      pe->short_form = true;
      auto* l = prog_->New<Lit>(np, p_);
      l->value = prog_->Keep(std::string(1, ch));
      pe->param = l;
      return pe;
    }
    return nullptr;
  }

  CmdSubst* ParseCmdSubst(uint32_t start) {
    Deeper d(this, start);
    Adv();  // $
    Adv();  // (
    auto* cs = prog_->New<CmdSubst>(start, start);
    cs->stmts = ParseStmtList(false);
    SkipBlanks();
    if (Cur() != ')') {
      if (Cur() == -1) Error(start, "unclosed \"$(\"");
      Unexpected();
    }
    Adv();
    cs->end = p_;
    return cs;
  }

  ProcSubst* ParseProcSubst() {
    uint32_t start = Skip(p_);
    Deeper d(this, start);
    auto* ps = prog_->New<ProcSubst>(start, start);
    ps->output = Cur() == '>';
    Adv();
    Adv();
    ps->stmts = ParseStmtList(false);
    SkipBlanks();
    if (Cur() != ')') {
      if (Cur() == -1) Error(start, std::string("unclosed \"") + (ps->output ? ">(" : "<(") + "\"");
      Unexpected();
    }
    Adv();
    ps->end = p_;
    return ps;
  }

  CmdSubst* ParseBackquote(bool in_dq) {
    uint32_t start = Skip(p_);
    Deeper d(this, start);
    Adv();
    std::string text;
    std::vector<uint32_t> map;
    for (;;) {
      if (p_ >= lim_) Error(start, "unclosed backquote");
      if (IsCont(p_)) {
        p_ += 2;
        continue;
      }
      char c = s_[p_];
      if (c == '`') break;
      if (c == '\\' && p_ + 1 < lim_) {
        char e = s_[p_ + 1];
        if (e == '$' || e == '`' || e == '\\' || (in_dq && e == '"')) {
          text += e;
          map.push_back(p_ + 1);
          p_ += 2;
          continue;
        }
      }
      text += c;
      map.push_back(p_);
      ++p_;
    }
    uint32_t close = p_;
    ++p_;
    map.push_back(close);
    auto* cs = prog_->New<CmdSubst>(start, p_);
    cs->backquote = true;
    cs->stmts = SubParseProgram(std::move(text), std::move(map));
    return cs;
  }

  // Parses derived text (a backquoted command, a here-document body with
  // its tabs removed) and moves every new node's span back onto the
  // source through map (derived offset -> source offset).
  template <class Fn>
  auto SubParse(std::string text, std::vector<uint32_t> map, Fn fn) {
    size_t first = prog_->NodeCount();
    std::string_view kept = prog_->Keep(std::move(text));
    Parser sub(kept, prog_, max_depth_, depth_);
    auto remap = [&](uint32_t off) { return off < map.size() ? map[off] : (map.empty() ? 0 : map.back()); };
    try {
      auto out = fn(sub);
      for (size_t i = first; i < prog_->NodeCount(); ++i) {
        Node* n = prog_->NodeAt(i);
        uint32_t pos = remap(n->pos);
        uint32_t end = n->end > n->pos ? remap(n->end - 1) + 1 : pos;
        n->pos = pos;
        n->end = end;
        if (auto* b = As<BinaryCmd>(n)) b->op_pos = remap(b->op_pos);
        if (auto* r = As<Redirect>(n)) r->op_pos = remap(r->op_pos);
        if (auto* a = As<ArithBinary>(n)) a->op_pos = remap(a->op_pos);
        if (auto* t = As<TestBinary>(n)) t->op_pos = remap(t->op_pos);
      }
      return out;
    } catch (Fail& f) {
      f.pos = remap(f.pos);
      throw;
    }
  }
  std::vector<Stmt*> SubParseProgram(std::string text, std::vector<uint32_t> map) {
    return SubParse(std::move(text), std::move(map), [](Parser& sub) { return sub.ParseNestedProgram(); });
  }
  std::vector<Node*> SubParseParts(std::string text, std::vector<uint32_t> map) {
    return SubParse(std::move(text), std::move(map), [](Parser& sub) { return sub.ParseHeredocBody(); });
  }

  // ${...}
  Node* ParseBraced(uint32_t start, bool in_dq) {
    Deeper d(this, start);
    Adv();  // $
    Adv();  // {
    auto* pe = prog_->New<ParamExp>(start, start);
    auto param_lit = [&](std::string text, uint32_t at) {
      auto* l = prog_->New<Lit>(at, p_);
      l->value = prog_->Keep(std::move(text));
      return l;
    };
    // ${#...}: length, unless the # is itself the parameter.
    if (Cur() == '#') {
      uint32_t save = p_;
      uint32_t hpos = Skip(p_);
      Adv();
      uint32_t ppos = Skip(p_);
      std::string name = ReadParamName();
      if (!name.empty()) {
        Lit* pl = param_lit(name, ppos);
        if (Cur() == '[') ReadIndex(pe);
        if (Cur() == '}') {
          pe->length = true;
          pe->param = pl;
          Adv();
          pe->end = p_;
          return pe;
        }
        pe->index = nullptr;
      }
      p_ = save;
      Adv();
      pe->param = param_lit("#", hpos);
    } else if (Cur() == '!' && Ahead(1) != '}') {
      Adv();
      pe->excl = true;
    }
    if (pe->param == nullptr) {
      uint32_t ppos = Skip(p_);
      std::string name = ReadParamName();
      if (!name.empty()) pe->param = param_lit(name, ppos);
    }
    if (pe->param != nullptr && Cur() == '[') ReadIndex(pe);
    ParseParamOp(pe, in_dq);
    if (Cur() != '}') Error(start, "unclosed \"${\"");
    Adv();
    pe->end = p_;
    return pe;
  }

  std::string ReadParamName() {
    std::string name;
    int c = Cur();
    if (IsNameStart(c)) {
      while (IsNameChar(Cur())) {
        name += static_cast<char>(Cur());
        Adv();
      }
    } else if (IsDigit(c)) {
      while (IsDigit(Cur())) {
        name += static_cast<char>(Cur());
        Adv();
      }
    } else if (c == '@' || c == '*' || c == '#' || c == '?' || c == '-' || c == '$' || c == '!') {
      name += static_cast<char>(c);
      Adv();
    }
    return name;
  }

  void ReadIndex(ParamExp* pe) {
    uint32_t open = Skip(p_);
    int64_t close = ScanClose(open + 1, '[', ']', true);
    if (close < 0) return;  // left to the invalid-operator path
    pe->index = RegionWord(open + 1, static_cast<uint32_t>(close));
    p_ = static_cast<uint32_t>(close) + 1;
  }

  Word* ParamWord(bool in_dq, char stop1 = 0, char stop2 = 0) {
    WordMode m;
    m.brace_stop = true;
    m.squote = !in_dq;
    m.dquote = true;
    m.stop1 = stop1;
    m.stop2 = stop2;
    uint32_t at = Skip(p_);
    auto* w = prog_->New<Word>(at, at);
    ReadParts(m, w->parts);
    if (!w->parts.empty()) {
      w->pos = w->parts.front()->pos;
      w->end = w->parts.back()->end;
    }
    return w;
  }

  void ParseParamOp(ParamExp* pe, bool in_dq) {
    int c = Cur();
    if (c == '}') {
      if (pe->param == nullptr) pe->op = ParamOp::kInvalid;
      return;
    }
    if (pe->param == nullptr) {
      pe->op = ParamOp::kInvalid;
      pe->arg = ParamWord(in_dq);
      return;
    }
    auto set = [&](ParamOp op, int n) {
      pe->op = op;
      for (int i = 0; i < n; ++i) Adv();
    };
    // A word up to sep and, after sep, a second word.
    auto two_words = [&](char sep) {
      pe->arg = ParamWord(in_dq, sep);
      if (Cur() == sep) {
        Adv();
        pe->arg2 = ParamWord(in_dq);
      }
    };
    if (pe->excl && (c == '*' || c == '@') && Ahead(1) == '}') {
      set(c == '*' ? ParamOp::kNamesStar : ParamOp::kNamesAt, 1);
      return;
    }
    int n = Ahead(1);
    switch (c) {
      case ':':
        if (n == '-') {
          set(ParamOp::kDefaultNull, 2);
        } else if (n == '=') {
          set(ParamOp::kAssignNull, 2);
        } else if (n == '?') {
          set(ParamOp::kErrorNull, 2);
        } else if (n == '+') {
          set(ParamOp::kAlternateNull, 2);
        } else {
          set(ParamOp::kSlice, 1);
          two_words(':');
          return;
        }
        break;
      case '-': set(ParamOp::kDefault, 1); break;
      case '=': set(ParamOp::kAssign, 1); break;
      case '?': set(ParamOp::kError, 1); break;
      case '+': set(ParamOp::kAlternate, 1); break;
      case '#': n == '#' ? set(ParamOp::kRemLongPrefix, 2) : set(ParamOp::kRemPrefix, 1); break;
      case '%': n == '%' ? set(ParamOp::kRemLongSuffix, 2) : set(ParamOp::kRemSuffix, 1); break;
      case '^': n == '^' ? set(ParamOp::kUpperAll, 2) : set(ParamOp::kUpperFirst, 1); break;
      case ',': n == ',' ? set(ParamOp::kLowerAll, 2) : set(ParamOp::kLowerFirst, 1); break;
      case '@': set(ParamOp::kTransform, 1); break;
      case '/':
        if (n == '/') {
          set(ParamOp::kReplaceAll, 2);
        } else if (n == '#') {
          set(ParamOp::kReplacePrefix, 2);
        } else if (n == '%') {
          set(ParamOp::kReplaceSuffix, 2);
        } else {
          set(ParamOp::kReplace, 1);
        }
        two_words('/');
        return;
      default:
        pe->op = ParamOp::kInvalid;
        break;
    }
    pe->arg = ParamWord(in_dq);
  }

  // ------------------------------------------------------------ scans

  // The offset of the ")" that closes an already open parenthesis, scanning
  // from q; -1 when the text ends first. Quotes and escapes are skipped.
  int64_t ScanParens(uint32_t q) { return ScanClose(q, '(', ')'); }
  int64_t ScanBrackets(uint32_t q) { return ScanClose(q, '[', ']'); }

  // With braced set the scan is inside ${...} and gives up at the "}"
  // that closes it.
  int64_t ScanClose(uint32_t q, char open, char close, bool braced = false) {
    int depth = 0;
    int braces = 0;
    while (q < lim_) {
      char c = s_[q];
      if (c == '\\') {
        q += 2;
        continue;
      }
      if (c == '\'') {
        uint32_t e = q + 1;
        while (e < lim_ && s_[e] != '\'') ++e;
        if (e >= lim_) return -1;
        q = e + 1;
        continue;
      }
      if (c == '"' || c == '`') {
        uint32_t e = q + 1;
        while (e < lim_ && s_[e] != c) {
          if (s_[e] == '\\') ++e;
          ++e;
        }
        if (e >= lim_) return -1;
        q = e + 1;
        continue;
      }
      if (braced && c == '{') ++braces;
      if (braced && c == '}' && braces-- == 0) return -1;
      if (c == open) {
        ++depth;
      } else if (c == close) {
        if (depth == 0) return q;
        --depth;
      }
      ++q;
    }
    return -1;
  }

  std::vector<uint32_t> ScanSemicolons(uint32_t q, uint32_t to) {
    std::vector<uint32_t> out;
    int depth = 0;
    while (q < to) {
      char c = s_[q];
      if (c == '\\') {
        q += 2;
        continue;
      }
      if (c == '\'' || c == '"' || c == '`') {
        uint32_t e = q + 1;
        while (e < to && s_[e] != c) {
          if (c != '\'' && s_[e] == '\\') ++e;
          ++e;
        }
        q = e + 1;
        continue;
      }
      if (c == '(') ++depth;
      if (c == ')') --depth;
      if (c == ';' && depth == 0) out.push_back(q);
      ++q;
    }
    return out;
  }

  // ------------------------------------------------------- arithmetic

  // Parses [from, to) as an arithmetic expression into *x. When it is not
  // one, *unparsed is set and *x is the text as a word (null when blank).
  void ArithRegion(uint32_t from, uint32_t to, Node** x, bool* unparsed) {
    uint32_t save_p = p_;
    uint32_t save_lim = lim_;
    std::vector<Redirect*> save_pending = pending_;
    p_ = from;
    lim_ = to;
    *x = nullptr;
    *unparsed = false;
    bool ok = true;
    try {
      ArithSkip();
      if (Cur() != -1) {
        *x = ArithComma();
        ArithSkip();
        if (Cur() != -1) ok = false;
      }
    } catch (Fail& f) {
      if (f.kind == SyntaxErrorKind::kTooLong) throw;
      ok = false;
    }
    if (!ok) {
      pending_ = save_pending;
      p_ = from;
      ArithSkip();
      *unparsed = true;
      uint32_t e = to;
      while (e > p_ && (IsBlank(At(e - 1)) || At(e - 1) == '\n') && !(e >= 2 && IsCont(e - 2))) --e;
      *x = Skip(p_) < e ? RegionWord(p_, e) : nullptr;
    }
    p_ = save_p;
    lim_ = save_lim;
  }

  void ArithSkip() {
    while (IsBlank(Cur()) || Cur() == '\n') Adv();
  }

  static int BinaryPrec(std::string_view op) {
    static constexpr std::pair<std::string_view, int> kTable[] = {
        {"||", 1}, {"&&", 2}, {"|", 3},  {"^", 4},  {"&", 5},  {"==", 6}, {"!=", 6}, {"<", 7},
        {">", 7},  {"<=", 7}, {">=", 7}, {"<<", 8}, {">>", 8}, {"+", 9},  {"-", 9},  {"*", 10},
        {"/", 10}, {"%", 10}, {"**", 11}};
    for (auto& [o, p] : kTable) {
      if (o == op) return p;
    }
    return 0;
  }

  // The operator at the current position (not consumed), "" when none.
  std::string_view ArithOp() {
    static constexpr std::string_view kOps[] = {"<<=", ">>=", "**", "&&", "||", "==", "!=", "<=", ">=", "<<",
                                                ">>",  "++",  "--", "+=", "-=", "*=", "/=", "%=", "&=", "^=",
                                                "|=",  "+",   "-",  "*",  "/",  "%",  "<",  ">",  "=",  "!",
                                                "~",   "&",   "^",  "|",  "?",  ":",  ",",  "(",  ")"};
    for (std::string_view op : kOps) {
      if (Looking(op)) return op;
    }
    return "";
  }

  void EatOp(std::string_view op) {
    for (size_t i = 0; i < op.size(); ++i) Adv();
  }

  Node* ArithComma() {
    Node* x = ArithAssign();
    for (;;) {
      ArithSkip();
      if (ArithOp() != ",") return x;
      uint32_t op_pos = Skip(p_);
      EatOp(",");
      ArithSkip();
      Node* y = ArithAssign();
      x = ArithBin(",", op_pos, x, y);
    }
  }

  Node* ArithBin(std::string_view op, uint32_t op_pos, Node* x, Node* y) {
    auto* b = prog_->New<ArithBinary>(x->pos, y->end);
    b->op = op;
    b->op_pos = op_pos;
    b->x = x;
    b->y = y;
    return b;
  }

  Node* ArithAssign() {
    Deeper d(this, p_);
    Node* x = ArithTernaryExpr();
    ArithSkip();
    std::string_view op = ArithOp();
    if (op == "=" || op == "+=" || op == "-=" || op == "*=" || op == "/=" || op == "%=" || op == "<<=" ||
        op == ">>=" || op == "&=" || op == "^=" || op == "|=") {
      uint32_t op_pos = Skip(p_);
      EatOp(op);
      ArithSkip();
      Node* y = ArithAssign();
      return ArithBin(op, op_pos, x, y);
    }
    return x;
  }

  Node* ArithTernaryExpr() {
    Node* c = ArithBinaryExpr(1);
    ArithSkip();
    if (ArithOp() != "?") return c;
    Deeper d(this, p_);
    EatOp("?");
    ArithSkip();
    Node* x = ArithAssign();
    ArithSkip();
    if (ArithOp() != ":") Error(Skip(p_), "expected \":\" in an arithmetic expression");
    EatOp(":");
    ArithSkip();
    Node* y = ArithAssign();
    auto* t = prog_->New<ArithTernary>(c->pos, y->end);
    t->cond = c;
    t->x = x;
    t->y = y;
    return t;
  }

  Node* ArithBinaryExpr(int min_prec) {
    Node* x = ArithUnaryExpr();
    for (;;) {
      ArithSkip();
      std::string_view op = ArithOp();
      int prec = BinaryPrec(op);
      if (prec == 0 || prec < min_prec) return x;
      // "**" is right-associative, the others left.
      int next = op == "**" ? prec : prec + 1;
      uint32_t op_pos = Skip(p_);
      EatOp(op);
      ArithSkip();
      Deeper d(this, op_pos);
      Node* y = ArithBinaryExpr(next);
      x = ArithBin(op, op_pos, x, y);
    }
  }

  Node* ArithUnaryExpr() {
    ArithSkip();
    std::string_view op = ArithOp();
    if (op == "!" || op == "~" || op == "+" || op == "-" || op == "++" || op == "--") {
      uint32_t start = Skip(p_);
      Deeper d(this, start);
      EatOp(op);
      ArithSkip();
      Node* x = ArithUnaryExpr();
      auto* u = prog_->New<ArithUnary>(start, x->end);
      u->op = op;
      u->x = x;
      return u;
    }
    Node* x = ArithPrimary();
    ArithSkip();
    std::string_view post = ArithOp();
    if (post == "++" || post == "--") {
      EatOp(post);
      auto* u = prog_->New<ArithUnary>(x->pos, p_);
      u->op = post;
      u->post = true;
      u->x = x;
      return u;
    }
    return x;
  }

  Node* ArithPrimary() {
    ArithSkip();
    uint32_t start = Skip(p_);
    int c = Cur();
    if (c == '(') {
      Deeper d(this, start);
      Adv();
      ArithSkip();
      Node* x = ArithComma();
      ArithSkip();
      if (Cur() != ')') Error(Skip(p_), "expected \")\" in an arithmetic expression");
      Adv();
      auto* pr = prog_->New<ArithParen>(start, p_);
      pr->x = x;
      return pr;
    }
    Word* w = ArithOperand();
    if (w == nullptr) Error(start, "expected an operand in an arithmetic expression");
    return w;
  }

  // A number, a name (with an optional [index]) or an expansion.
  Word* ArithOperand() {
    auto* w = prog_->New<Word>(Skip(p_), Skip(p_));
    LitBuf lit;
    for (;;) {
      int c = Cur();
      uint32_t at = p_;
      if (c == '$') {
        WordMode m;
        Node* n = ParseDollar(m);
        if (n == nullptr) break;
        LitFlush(lit, w->parts);
        w->parts.push_back(n);
        continue;
      }
      if (c == '`') {
        LitFlush(lit, w->parts);
        w->parts.push_back(ParseBackquote(false));
        continue;
      }
      if (c == '"') {
        LitFlush(lit, w->parts);
        w->parts.push_back(ParseDouble(at, false));
        continue;
      }
      if (c == '\\' && p_ + 1 < lim_) {
        Adv();
        char pair[2] = {'\\', s_[p_++]};
        LitAdd(lit, at, std::string_view(pair, 2));
        continue;
      }
      if (IsNameChar(c) || c == '#' || c == '@' || c == '.') {
        Adv();
        char ch = static_cast<char>(c);
        LitAdd(lit, at, std::string_view(&ch, 1));
        continue;
      }
      if (c == '[' && (lit.open || !w->parts.empty())) {
        int64_t close = ScanBrackets(at + 1);
        if (close < 0) Error(at, "unclosed \"[\" in an arithmetic expression");
        Adv();
        LitAdd(lit, at, "[");
        LitFlush(lit, w->parts);
        Word* idx = RegionWord(p_, static_cast<uint32_t>(close));
        w->parts.insert(w->parts.end(), idx->parts.begin(), idx->parts.end());
        p_ = static_cast<uint32_t>(close);
        uint32_t cb = p_;
        Adv();
        LitAdd(lit, cb, "]");
        continue;
      }
      break;
    }
    LitFlush(lit, w->parts);
    if (w->parts.empty()) return nullptr;
    w->pos = w->parts.front()->pos;
    w->end = w->parts.back()->end;
    return w;
  }

  // ------------------------------------------------------------ [[ ]]

  Node* ParseTest() {
    uint32_t start = Skip(p_);
    EatKeyword("[[");
    auto* tc = prog_->New<TestClause>(start, start);
    TestSkip();
    if (!TestAtClose()) tc->x = TestOr();
    TestSkip();
    if (!TestAtClose()) {
      if (Cur() == -1) Error(Skip(p_), "expected \"]]\" to close \"[[\" opened at offset " + std::to_string(start));
      uint32_t at = Skip(p_);
      Error(at, "unexpected " + Quote(TokenAt(at)) + " in a conditional expression");
    }
    Adv();
    Adv();
    tc->end = p_;
    return tc;
  }

  void TestSkip() {
    for (;;) {
      SkipBlanks();
      if (Cur() != '\n') return;
      Newline();
    }
  }
  bool TestAtClose() { return PeekKeyword() == "]]"; }

  Node* TestOr() {
    Node* x = TestAnd();
    for (;;) {
      TestSkip();
      if (!Looking("||")) return x;
      uint32_t op_pos = Skip(p_);
      Adv();
      Adv();
      TestSkip();
      Node* y = TestAnd();
      x = TestBin("||", op_pos, x, y);
    }
  }
  Node* TestAnd() {
    Node* x = TestTerm();
    for (;;) {
      TestSkip();
      if (!Looking("&&")) return x;
      uint32_t op_pos = Skip(p_);
      Adv();
      Adv();
      TestSkip();
      Node* y = TestTerm();
      x = TestBin("&&", op_pos, x, y);
    }
  }
  Node* TestBin(std::string_view op, uint32_t op_pos, Node* x, Node* y) {
    auto* b = prog_->New<TestBinary>(x->pos, y->end);
    b->op = op;
    b->op_pos = op_pos;
    b->x = x;
    b->y = y;
    return b;
  }

  [[noreturn]] void TestUnexpected() {
    uint32_t at = Skip(p_);
    if (At(at) == -1) Error(at, "unexpected end of input in a conditional expression");
    Error(at, "unexpected " + Quote(TokenAt(at)) + " in a conditional expression");
  }

  Word* TestWord() {
    if (TestAtClose()) return nullptr;
    int c = Cur();
    if (c == '<' || c == '>' || c == '(' || c == ')' || c == ';' || c == '&' || c == '|' || c == '\n' || c == -1) {
      return nullptr;
    }
    return ReadPlainWord();
  }

  Node* TestTerm() {
    Deeper d(this, p_);
    TestSkip();
    uint32_t start = Skip(p_);
    if (PeekKeyword() == "!") {
      EatKeyword("!");
      TestSkip();
      Node* x = TestTerm();
      auto* u = prog_->New<TestUnary>(start, x->end);
      u->op = "!";
      u->x = x;
      return u;
    }
    if (Cur() == '(') {
      Adv();
      TestSkip();
      Node* x = TestOr();
      TestSkip();
      if (Cur() != ')') TestUnexpected();
      Adv();
      auto* pr = prog_->New<TestParen>(start, p_);
      pr->x = x;
      return pr;
    }
    Word* w = TestWord();
    if (w == nullptr) TestUnexpected();
    const Lit* lit = w->parts.size() == 1 ? As<Lit>(w->parts[0]) : nullptr;
    if (lit != nullptr && std::find(std::begin(kUnaryTests), std::end(kUnaryTests), lit->value) != std::end(kUnaryTests)) {
      SkipBlanks();
      if (!TestAtClose() && !Looking("&&") && !Looking("||")) {
        // A unary operator followed by a binary operator is an operand: [[ -f == x ]].
        uint32_t save = p_;
        Word* next = TestWord();
        const Lit* nl = next != nullptr && next->parts.size() == 1 ? As<Lit>(next->parts[0]) : nullptr;
        bool next_is_binop = (nl != nullptr && IsBinaryTest(nl->value)) || Cur() == '<' || Cur() == '>';
        p_ = save;
        if (next != nullptr && !next_is_binop) {
          Word* arg = TestWord();
          auto* u = prog_->New<TestUnary>(start, arg->end);
          u->op = lit->value;
          u->x = arg;
          return u;
        }
        if (next == nullptr && !(Cur() == '<' || Cur() == '>')) TestUnexpected();
      } else {
        TestUnexpected();
      }
    }
    SkipBlanks();
    if (TestAtClose() || Looking("&&") || Looking("||") || Cur() == ')' || Cur() == '\n') return w;
    uint32_t op_pos = Skip(p_);
    std::string_view op;
    if (Cur() == '<' || Cur() == '>') {
      op = Cur() == '<' ? "<" : ">";
      Adv();
    } else {
      Word* ow = TestWord();
      const Lit* ol = ow != nullptr && ow->parts.size() == 1 ? As<Lit>(ow->parts[0]) : nullptr;
      if (ol == nullptr || !IsBinaryTest(ol->value)) {
        Error(op_pos, "expected a conditional binary operator, found " + Quote(TokenAt(op_pos)));
      }
      op = ol->value;
    }
    SkipBlanks();
    Word* y = nullptr;
    if (op == "=~") {
      WordMode m;
      m.meta_stops = true;
      m.regex = true;
      if (!TestAtClose() && Cur() != -1) {
        auto* rw = prog_->New<Word>(Skip(p_), Skip(p_));
        ReadParts(m, rw->parts);
        if (!rw->parts.empty()) {
          rw->pos = rw->parts.front()->pos;
          rw->end = rw->parts.back()->end;
          y = rw;
        }
      }
    } else {
      y = TestWord();
    }
    if (y == nullptr) TestUnexpected();
    return TestBin(op, op_pos, w, y);
  }

  static bool IsBinaryTest(std::string_view v) {
    return std::find(std::begin(kBinaryTests), std::end(kBinaryTests), v) != std::end(kBinaryTests);
  }

  std::string_view s_;
  uint32_t p_ = 0;
  uint32_t lim_ = 0;
  // The last PeekKeyword: where and within which limit it looked.
  uint32_t kw_at_ = UINT32_MAX;
  uint32_t kw_lim_ = 0;
  Keyword kw_;
  Program* prog_;
  int max_depth_;
  int depth_;
  std::vector<Redirect*> pending_;

  friend bool tovra::shellsyntax::ParseInto(std::string_view, const Limits&, Program*, SyntaxError*);
  friend bool tovra::shellsyntax::ParseUpToError(std::string_view, const Limits&, Program*, SyntaxError*);
};

void LineColumn(std::string_view text, uint32_t offset, uint32_t* line, uint32_t* column) {
  uint32_t l = 1;
  uint32_t c = 1;
  for (uint32_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++l;
      c = 1;
    } else {
      ++c;
    }
  }
  *line = l;
  *column = c;
}

// Records the failure in err, placed in text; false.
bool SetError(std::string_view text, const Fail& f, SyntaxError* err) {
  err->kind = f.kind;
  err->offset = f.pos;
  err->message = f.msg;
  LineColumn(text, f.pos, &err->line, &err->column);
  return false;
}

// The failure of a text longer than the limits allow.
std::optional<Fail> OverLimit(std::string_view text, const Limits& limits) {
  if (text.size() > limits.max_bytes) {
    return Fail{SyntaxErrorKind::kTooLong, static_cast<uint32_t>(limits.max_bytes),
                "the text is " + std::to_string(text.size()) + " bytes, longer than the limit of " +
                    std::to_string(limits.max_bytes)};
  }
  if (text.size() >= UINT32_MAX) return Fail{SyntaxErrorKind::kTooLong, 0, "the text is too long"};
  return std::nullopt;
}

}  // namespace

std::string SyntaxError::Text() const {
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + message;
}

bool ParseInto(std::string_view text, const Limits& limits, Program* out, SyntaxError* err) {
  *out = Program();
  auto fail = [&](const Fail& f) {
    *out = Program();
    return SetError(text, f, err);
  };
  if (auto f = OverLimit(text, limits)) return fail(*f);
  out->SetText(std::string(text));
  Parser p(out->Text(), out, limits.max_depth, 0);
  try {
    out->MutableStmts() = p.ParseProgram();
  } catch (const Fail& f) {
    return fail(f);
  } catch (const std::bad_alloc&) {
    return fail({SyntaxErrorKind::kTooLong, 0, "out of memory"});
  }
  return true;
}

bool ParseUpToError(std::string_view text, const Limits& limits, Program* out, SyntaxError* err) {
  *out = Program();
  if (auto f = OverLimit(text, limits)) return SetError(text, *f, err);
  out->SetText(std::string(text));
  Parser p(out->Text(), out, limits.max_depth, 0);
  std::vector<Stmt*> stmts;
  size_t done = 0;
  try {
    p.ParseProgramCounting(&stmts, &done);
    out->MutableStmts() = std::move(stmts);
    return true;
  } catch (const Fail& f) {
    stmts.resize(std::min(done, stmts.size()));
    out->MutableStmts() = std::move(stmts);
    return SetError(text, f, err);
  } catch (const std::bad_alloc&) {
    *out = Program();
    return SetError(text, {SyntaxErrorKind::kTooLong, 0, "out of memory"}, err);
  }
}

}  // namespace tovra::shellsyntax
