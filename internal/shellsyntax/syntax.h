// The syntax tree of a Bash program as Parse (parser.h) builds it.
//
// Every node carries the byte span [pos, end) of the text it came from.
// Nodes do not own each other: a Program owns every node of its tree and
// every string a node points at, so a tree of any depth is freed without
// recursion and string_views stay valid as long as the Program lives.
//
// Literal texts are kept as written (backslashes and quotes of the source
// stay in Lit values) except that backslash-newline line continuations are
// removed, as the shell removes them before it reads a word.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovra::shellsyntax {

enum class Kind : uint8_t {
  // Words and their parts.
  kWord,
  kLit,
  kSglQuoted,
  kDblQuoted,
  kParamExp,
  kCmdSubst,
  kArithmExp,
  kProcSubst,
  kExtGlob,
  // Statements and their pieces.
  kStmt,
  kRedirect,
  kAssign,
  kArrayExpr,
  kArrayElem,
  // Commands.
  kCallExpr,
  kBinaryCmd,
  kBlock,
  kSubshell,
  kIfClause,
  kWhileClause,
  kForClause,
  kWordIter,
  kCStyleLoop,
  kCaseClause,
  kCaseItem,
  kFuncDecl,
  kDeclClause,
  kTimeClause,
  kCoprocClause,
  kArithmCmd,
  kTestClause,
  kLetClause,
  // Arithmetic expressions (operands are kWord nodes).
  kArithBinary,
  kArithUnary,
  kArithTernary,
  kArithParen,
  // [[ ]] expressions (operands are kWord nodes).
  kTestBinary,
  kTestUnary,
  kTestParen,
};

// The kind's name as the compact dump prints it ("CallExpr").
std::string_view KindName(Kind kind);

struct Node {
  explicit Node(Kind k) : kind(k) {}
  virtual ~Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  const Kind kind;
  uint32_t pos = 0;  // first byte
  uint32_t end = 0;  // one past the last byte
};

// Downcast by kind; nullptr when the node is null or of another kind.
template <class T>
const T* As(const Node* n) {
  return n != nullptr && n->kind == T::kKind ? static_cast<const T*>(n) : nullptr;
}
template <class T>
T* As(Node* n) {
  return n != nullptr && n->kind == T::kKind ? static_cast<T*>(n) : nullptr;
}

struct Stmt;

// ---------------------------------------------------------------- words

struct Word : Node {
  static constexpr Kind kKind = Kind::kWord;
  Word() : Node(kKind) {}
  std::vector<Node*> parts;  // Lit, SglQuoted, DblQuoted, ParamExp, CmdSubst, ArithmExp, ProcSubst, ExtGlob
};

// Unquoted (or double-quoted inner) literal text, backslashes kept.
struct Lit : Node {
  static constexpr Kind kKind = Kind::kLit;
  Lit() : Node(kKind) {}
  std::string_view value;
};

// '...' or, with dollar, $'...'; value is the text between the quotes as written.
struct SglQuoted : Node {
  static constexpr Kind kKind = Kind::kSglQuoted;
  SglQuoted() : Node(kKind) {}
  bool dollar = false;
  std::string_view value;
};

// "..." or, with dollar, $"...".
struct DblQuoted : Node {
  static constexpr Kind kKind = Kind::kDblQuoted;
  DblQuoted() : Node(kKind) {}
  bool dollar = false;
  std::vector<Node*> parts;  // Lit, ParamExp, CmdSubst, ArithmExp
};

// The operator of a ${...} expansion.
enum class ParamOp : uint8_t {
  kNone,
  kDefault,          // -
  kDefaultNull,      // :-
  kAssign,           // =
  kAssignNull,       // :=
  kError,            // ?
  kErrorNull,        // :?
  kAlternate,        // +
  kAlternateNull,    // :+
  kRemPrefix,        // #
  kRemLongPrefix,    // ##
  kRemSuffix,        // %
  kRemLongSuffix,    // %%
  kReplace,          // /
  kReplaceAll,       // //
  kReplacePrefix,    // /#
  kReplaceSuffix,    // /%
  kUpperFirst,       // ^
  kUpperAll,         // ^^
  kLowerFirst,       // ,
  kLowerAll,         // ,,
  kSlice,            // :offset[:length]
  kTransform,        // @X
  kNamesStar,        // ${!prefix*}
  kNamesAt,          // ${!prefix@}
  kInvalid,          // braces whose content the shell only rejects when it expands it
};

// The operator's text ("", ":-", "//", "!*" for kNamesStar ...).
std::string_view ParamOpText(ParamOp op);

// $name, $1, $@, ${...}.
struct ParamExp : Node {
  static constexpr Kind kKind = Kind::kParamExp;
  ParamExp() : Node(kKind) {}
  bool short_form = false;  // $x without braces
  bool excl = false;        // ${!x...}: indirection (or key listing with an index)
  bool length = false;      // ${#x}
  Lit* param = nullptr;     // name, digits or one special character; null only for kInvalid
  Word* index = nullptr;    // ${x[index]}: the text between the brackets
  ParamOp op = ParamOp::kNone;
  // kDefault..kRemLongSuffix, kUpper/Lower*: the word; kReplace*: the pattern;
  // kSlice: the offset; kTransform: the operator letter(s); kInvalid: the raw rest.
  Word* arg = nullptr;
  // kReplace*: the replacement (null when there is no second "/");
  // kSlice: the length (null when there is no second ":").
  Word* arg2 = nullptr;
};

// $(...) or `...`.
struct CmdSubst : Node {
  static constexpr Kind kKind = Kind::kCmdSubst;
  CmdSubst() : Node(kKind) {}
  bool backquote = false;
  std::vector<Stmt*> stmts;
};

// $((...)) or $[...]. x is the arithmetic tree; when the text between the
// parentheses is not a well-formed expression (the shell only finds out when
// it evaluates it) unparsed is set and x is a Word holding that text, or null
// when the text is blank.
struct ArithmExp : Node {
  static constexpr Kind kKind = Kind::kArithmExp;
  ArithmExp() : Node(kKind) {}
  bool bracket = false;
  bool unparsed = false;
  Node* x = nullptr;
};

// <(...) or >(...).
struct ProcSubst : Node {
  static constexpr Kind kKind = Kind::kProcSubst;
  ProcSubst() : Node(kKind) {}
  bool output = false;  // >(
  std::vector<Stmt*> stmts;
};

// ?(...), *(...), +(...), @(...), !(...): op is the operator character and
// pattern the text between the parentheses as written.
struct ExtGlob : Node {
  static constexpr Kind kKind = Kind::kExtGlob;
  ExtGlob() : Node(kKind) {}
  char op = '@';
  std::string_view pattern;
};

// ------------------------------------------------------------ statements

enum class RedirOp : uint8_t {
  kIn,          // <
  kOut,         // >
  kAppend,      // >>
  kInOut,       // <>
  kDupIn,       // <&
  kDupOut,      // >&
  kClobber,     // >|
  kHeredoc,     // <<
  kDashHeredoc, // <<-
  kHerestring,  // <<<
  kAllOut,      // &>
  kAllAppend,   // &>>
};

std::string_view RedirOpText(RedirOp op);

struct Redirect : Node {
  static constexpr Kind kKind = Kind::kRedirect;
  Redirect() : Node(kKind) {}
  RedirOp op = RedirOp::kOut;
  uint32_t op_pos = 0;
  Lit* fd = nullptr;       // "2" in 2>x, "v" in {v}>x; null when not written
  bool fd_var = false;     // the {name} form
  Word* word = nullptr;    // target, descriptor, here-string or here-document delimiter
  Word* hdoc = nullptr;    // here-document body (ends with its last newline), else null
  std::string_view delim;  // here-document delimiter after quote removal
  std::string_view delim_src;  // the delimiter word as written
  bool hdoc_quoted = false;  // the delimiter was quoted: the body is one literal
};

struct Stmt : Node {
  static constexpr Kind kKind = Kind::kStmt;
  Stmt() : Node(kKind) {}
  Node* cmd = nullptr;  // null for a statement made of redirections only
  std::vector<Redirect*> redirs;
  bool negated = false;     // ! pipeline
  bool background = false;  // terminated by &
};

// The element of an array assignment: value, or [index]=value.
struct ArrayElem : Node {
  static constexpr Kind kKind = Kind::kArrayElem;
  ArrayElem() : Node(kKind) {}
  Word* index = nullptr;
  Word* value = nullptr;  // null for [i]= with nothing after it
};

struct ArrayExpr : Node {
  static constexpr Kind kKind = Kind::kArrayExpr;
  ArrayExpr() : Node(kKind) {}
  std::vector<ArrayElem*> elems;
};

// name=value, name+=value, name[i]=value, name=(...). In a declaration
// clause an argument that is not an assignment is an Assign too: a bare
// name has only name set; any other word (an option, a quoted or dynamic
// word) has naked set and the word in value.
struct Assign : Node {
  static constexpr Kind kKind = Kind::kAssign;
  Assign() : Node(kKind) {}
  Lit* name = nullptr;
  bool append = false;
  bool naked = false;
  bool has_eq = false;  // an "=" was written (x= has has_eq and no value)
  Word* index = nullptr;
  Word* value = nullptr;
  ArrayExpr* array = nullptr;
};

// ------------------------------------------------------------- commands

struct CallExpr : Node {
  static constexpr Kind kKind = Kind::kCallExpr;
  CallExpr() : Node(kKind) {}
  std::vector<Assign*> assigns;
  std::vector<Word*> args;
};

enum class BinCmdOp : uint8_t { kAndAnd, kOrOr, kPipe, kPipeAll };
std::string_view BinCmdOpText(BinCmdOp op);

// x && y, x || y, x | y, x |& y (left-associative: a | b | c is (a | b) | c).
struct BinaryCmd : Node {
  static constexpr Kind kKind = Kind::kBinaryCmd;
  BinaryCmd() : Node(kKind) {}
  BinCmdOp op = BinCmdOp::kAndAnd;
  uint32_t op_pos = 0;
  Stmt* x = nullptr;
  Stmt* y = nullptr;
};

struct Block : Node {
  static constexpr Kind kKind = Kind::kBlock;
  Block() : Node(kKind) {}
  std::vector<Stmt*> stmts;
};

struct Subshell : Node {
  static constexpr Kind kKind = Kind::kSubshell;
  Subshell() : Node(kKind) {}
  std::vector<Stmt*> stmts;
};

// if/elif/else: an elif is a further IfClause in else_; a plain else is an
// IfClause with is_else set and only then filled.
struct IfClause : Node {
  static constexpr Kind kKind = Kind::kIfClause;
  IfClause() : Node(kKind) {}
  bool is_else = false;
  std::vector<Stmt*> cond;
  std::vector<Stmt*> then;
  IfClause* else_ = nullptr;
};

struct WhileClause : Node {
  static constexpr Kind kKind = Kind::kWhileClause;
  WhileClause() : Node(kKind) {}
  bool until = false;
  std::vector<Stmt*> cond;
  std::vector<Stmt*> body;
};

// for name [in words]: in_list tells whether "in" was written. The name is
// a word because the shell checks it only when the loop runs.
struct WordIter : Node {
  static constexpr Kind kKind = Kind::kWordIter;
  WordIter() : Node(kKind) {}
  Word* name = nullptr;
  bool in_list = false;
  std::vector<Word*> items;
};

// for ((init; cond; post)): each part as in ArithmExp (null when empty).
struct CStyleLoop : Node {
  static constexpr Kind kKind = Kind::kCStyleLoop;
  CStyleLoop() : Node(kKind) {}
  Node* init = nullptr;
  Node* cond = nullptr;
  Node* post = nullptr;
  bool init_unparsed = false;
  bool cond_unparsed = false;
  bool post_unparsed = false;
};

// for and select. braces: the body was written { ...; } instead of do ...; done.
struct ForClause : Node {
  static constexpr Kind kKind = Kind::kForClause;
  ForClause() : Node(kKind) {}
  bool select = false;
  bool braces = false;
  Node* loop = nullptr;  // WordIter or CStyleLoop (select: WordIter only)
  std::vector<Stmt*> body;
};

enum class CaseOp : uint8_t { kBreak, kFallthrough, kResume, kNone };  // ;; ;& ;;& (none: last item)
std::string_view CaseOpText(CaseOp op);

struct CaseItem : Node {
  static constexpr Kind kKind = Kind::kCaseItem;
  CaseItem() : Node(kKind) {}
  std::vector<Word*> patterns;
  std::vector<Stmt*> stmts;
  CaseOp op = CaseOp::kNone;
};

struct CaseClause : Node {
  static constexpr Kind kKind = Kind::kCaseClause;
  CaseClause() : Node(kKind) {}
  Word* word = nullptr;
  std::vector<CaseItem*> items;
};

// name() body, function name body, function name() body.
struct FuncDecl : Node {
  static constexpr Kind kKind = Kind::kFuncDecl;
  FuncDecl() : Node(kKind) {}
  bool keyword = false;  // "function" was written
  bool parens = false;   // "()" was written
  Lit* name = nullptr;
  Stmt* body = nullptr;  // a compound command, with the body's own redirections
};

// declare, typeset, local, export, readonly (as the first word of a command).
struct DeclClause : Node {
  static constexpr Kind kKind = Kind::kDeclClause;
  DeclClause() : Node(kKind) {}
  std::vector<Assign*> assigns;  // prefix assignments (FOO=1 declare ...)
  Lit* variant = nullptr;
  std::vector<Assign*> args;
};

// time [-p] pipeline; stmt is null for a bare "time".
struct TimeClause : Node {
  static constexpr Kind kKind = Kind::kTimeClause;
  TimeClause() : Node(kKind) {}
  bool posix = false;
  Stmt* stmt = nullptr;
};

// coproc [NAME] command: name only with a compound command.
struct CoprocClause : Node {
  static constexpr Kind kKind = Kind::kCoprocClause;
  CoprocClause() : Node(kKind) {}
  Lit* name = nullptr;
  Stmt* stmt = nullptr;
};

// (( ... )), with x and unparsed as in ArithmExp.
struct ArithmCmd : Node {
  static constexpr Kind kKind = Kind::kArithmCmd;
  ArithmCmd() : Node(kKind) {}
  bool unparsed = false;
  Node* x = nullptr;
};

// [[ ... ]]; x is null for the empty [[ ]].
struct TestClause : Node {
  static constexpr Kind kKind = Kind::kTestClause;
  TestClause() : Node(kKind) {}
  Node* x = nullptr;
};

// let arg...: exprs[i] is the arithmetic tree of args[i] when that word is a
// single unquoted literal that parses as an expression, else null.
struct LetClause : Node {
  static constexpr Kind kKind = Kind::kLetClause;
  LetClause() : Node(kKind) {}
  std::vector<Word*> args;
  std::vector<Node*> exprs;
};

// ----------------------------------------------------------- arithmetic

// op is the operator's text: "+", "<<=", ",", "**" ...
struct ArithBinary : Node {
  static constexpr Kind kKind = Kind::kArithBinary;
  ArithBinary() : Node(kKind) {}
  std::string_view op;
  uint32_t op_pos = 0;
  Node* x = nullptr;
  Node* y = nullptr;
};

// "!", "~", "+", "-", "++", "--"; post for x++ and x--.
struct ArithUnary : Node {
  static constexpr Kind kKind = Kind::kArithUnary;
  ArithUnary() : Node(kKind) {}
  std::string_view op;
  bool post = false;
  Node* x = nullptr;
};

struct ArithTernary : Node {
  static constexpr Kind kKind = Kind::kArithTernary;
  ArithTernary() : Node(kKind) {}
  Node* cond = nullptr;
  Node* x = nullptr;
  Node* y = nullptr;
};

struct ArithParen : Node {
  static constexpr Kind kKind = Kind::kArithParen;
  ArithParen() : Node(kKind) {}
  Node* x = nullptr;
};

// ------------------------------------------------------------ [[ tests ]]

// op: "&&", "||", "==", "=", "!=", "=~", "<", ">", "-eq", "-nt" ...
struct TestBinary : Node {
  static constexpr Kind kKind = Kind::kTestBinary;
  TestBinary() : Node(kKind) {}
  std::string_view op;
  uint32_t op_pos = 0;
  Node* x = nullptr;
  Node* y = nullptr;
};

// op: "!", "-f", "-n", "-v" ...
struct TestUnary : Node {
  static constexpr Kind kKind = Kind::kTestUnary;
  TestUnary() : Node(kKind) {}
  std::string_view op;
  Node* x = nullptr;
};

struct TestParen : Node {
  static constexpr Kind kKind = Kind::kTestParen;
  TestParen() : Node(kKind) {}
  Node* x = nullptr;
};

// ---------------------------------------------------------------- tree

// A parsed program: owns the text, every node and every string of the tree.
// Move-only; node pointers stay valid while the Program lives, also across
// a move. Nodes and kept strings are laid out in blocks the program owns, so
// building a tree costs an allocation per block rather than per node.
class Program {
 public:
  Program() = default;
  Program(Program&& other) noexcept
      : text_(std::move(other.text_)),
        nodes_(std::exchange(other.nodes_, {})),
        blocks_(std::exchange(other.blocks_, {})),
        free_(std::exchange(other.free_, nullptr)),
        left_(std::exchange(other.left_, 0)),
        stmts_(std::exchange(other.stmts_, {})) {}
  Program& operator=(Program&& other) noexcept {
    if (this != &other) {
      DestroyNodes();
      text_ = std::move(other.text_);
      nodes_ = std::exchange(other.nodes_, {});
      blocks_ = std::exchange(other.blocks_, {});
      free_ = std::exchange(other.free_, nullptr);
      left_ = std::exchange(other.left_, 0);
      stmts_ = std::exchange(other.stmts_, {});
    }
    return *this;
  }
  ~Program() { DestroyNodes(); }

  const std::string& Text() const { return *text_; }
  const std::vector<Stmt*>& Stmts() const { return stmts_; }

  // Builders used by the parser.
  template <class T>
  T* New(uint32_t pos, uint32_t end) {
    static_assert(alignof(T) <= kNodeAlign);
    // Room first, before the node exists, so that the push cannot throw.
    if (nodes_.size() == nodes_.capacity()) nodes_.reserve(std::max<size_t>(64, 2 * nodes_.capacity()));
    T* node = new (Take(sizeof(T))) T();
    node->pos = pos;
    node->end = end;
    nodes_.push_back(node);
    return node;
  }
  // A copy of s that lives as long as the program, in its blocks.
  std::string_view Keep(std::string_view s) {
    char* at = static_cast<char*>(Take(std::max<size_t>(1, s.size())));
    std::copy(s.begin(), s.end(), at);
    return {at, s.size()};
  }
  void SetText(std::string text) { *text_ = std::move(text); }
  // A node of this program for an edit before printing (word parts
  // replaced by new nodes built with New and Keep); n must belong here.
  template <class T>
  T* Edit(const T* n) {
    return const_cast<T*>(n);
  }
  std::vector<Stmt*>& MutableStmts() { return stmts_; }
  size_t NodeCount() const { return nodes_.size(); }
  Node* NodeAt(size_t i) { return nodes_[i]; }

 private:
  static constexpr size_t kNodeAlign = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  static constexpr size_t kFirstBlock = 2048;
  static constexpr size_t kLargestBlock = 65536;

  struct Block {
    std::unique_ptr<std::byte[]> bytes;
    size_t size = 0;
  };

  // size bytes at kNodeAlign from the current block, or from a new one
  // twice the size of the last (at most kLargestBlock, or size itself).
  void* Take(size_t size) {
    size = (size + kNodeAlign - 1) & ~(kNodeAlign - 1);
    if (size > left_) {
      size_t block = blocks_.empty() ? kFirstBlock : std::min(kLargestBlock, 2 * blocks_.back().size);
      block = std::max(block, size);
      blocks_.push_back(Block{std::make_unique_for_overwrite<std::byte[]>(block), block});
      free_ = blocks_.back().bytes.get();
      left_ = block;
    }
    void* at = free_;
    free_ += size;
    left_ -= size;
    return at;
  }
  void DestroyNodes() {
    for (Node* n : nodes_) n->~Node();
    nodes_.clear();
  }

  std::unique_ptr<std::string> text_ = std::make_unique<std::string>();
  std::vector<Node*> nodes_;  // in building order; destroyed before blocks_ is freed
  std::vector<Block> blocks_;
  std::byte* free_ = nullptr;
  size_t left_ = 0;
  std::vector<Stmt*> stmts_;
};

}  // namespace tovra::shellsyntax
