// The records of aliases and shell functions defined in a walked text, and
// of the function calls being inlined. The walker state holds them; the
// rules that fill and read them are in functions.h.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/shellsyntax/syntax.h"

namespace tovra::shellwords {

struct AliasDef {
  // The words of the value; nullopt when the value cannot be followed
  // (which differs from the empty list of an alias to the empty text).
  std::optional<std::vector<std::string>> words;
  bool ok = false;  // may be expanded
};

struct FuncDef {
  const shellsyntax::FuncDecl* decl = nullptr;
  int depth = 0;        // statement depth of the declaration
  bool ok = false;      // calls may be inlined
  bool walked = false;  // the body was walked at least once
};

// One per walked text; a nested text that is not eval'd gets a fresh one.
// Definitions are replaced, never deleted: a redefinition, unalias or
// unset -f leaves one that is not ok, so later uses are reported.
struct InlineDefs {
  std::map<std::string, AliasDef, std::less<>> aliases;
  std::map<std::string, std::shared_ptr<FuncDef>, std::less<>> funcs;
  std::vector<std::shared_ptr<FuncDef>> order;  // declaration order
};

// A function call being inlined: its name and the key of its arguments.
struct InlineFrame {
  std::string name;
  std::string key;
};

// An open inlined call: the names declared local in it and whether a
// return was walked in it.
struct CallFrame {
  std::set<std::string, std::less<>> locals;
  bool returned = false;
};

}  // namespace tovra::shellwords
