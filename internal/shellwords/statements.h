// The statement walker: from statements down to simple commands, with the
// context of each statement (origin, depth, piped input, inherited
// redirections), pipeline numbers and stages, every command and process
// substitution, and the variable scope kept consistent across branches,
// loops, pipelines and subshells (copies at every branch point, merged
// after). Each simple command's words become one or two readings (with and
// without field splitting), handed to the alias and function step.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/shellsyntax/syntax.h"
#include "internal/shellwords/expand.h"
#include "internal/shellwords/strip.h"
#include "internal/shellwords/walker.h"

namespace tovra::shellwords {

// Runs the prescan and walks every top-level statement with origin "top".
void WalkProgram(Walker& w, const shellsyntax::Program& prog);
// Walks one statement; above kMaxDepth it caps instead.
void WalkStmt(Walker& w, const shellsyntax::Stmt* stmt, const StmtContext& ctx);
// Walks every command and process substitution below node, at depth + 1.
void NodeSubsts(Walker& w, const shellsyntax::Node* node, int depth);

// The plain tokens of a command's words.
Toks BaseToks(const std::vector<shellsyntax::Word*>& words);
// One reading of a command's words: dynamic words expanded against the
// table where they resolve (each field one literal token), otherwise kept
// with their literal base and whether they could be a name.
Toks ReadingToks(const Walker& w, const std::vector<shellsyntax::Word*>& words, const Toks& base,
                 Reading reading);
// ReadingToks of a base no longer needed (its tokens are taken), when
// ReadingsAgree(base).
Toks TakeReading(const Walker& w, const std::vector<shellsyntax::Word*>& words, Toks base);
// Whether every reading of the words is the same: none of them is expanded.
bool ReadingsAgree(const Toks& base);
// Whether reading b is reading a with some whitespace-split tokens joined.
bool UnsplitReading(const Toks& a, const Toks& b);

// Whether a command's literal words (program first) decode base64 or hex.
bool IsDecoder(const std::vector<std::string>& words);

}  // namespace tovra::shellwords
