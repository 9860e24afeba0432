// The walk from statements down to simple commands and their command words.
//
// This is the analyser's base walk: statements, compound commands, and-or
// lists, pipelines (numbered, with their stages), command and process
// substitutions, prefix assignments, wrapper stripping and word recording
// with the depth and word limits. Variable resolution, aliases and function
// inlining, nested code and runners refine it in their own steps.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/shellsyntax/syntax.h"
#include "internal/shellwords/strip.h"
#include "internal/shellwords/walker.h"

namespace tovra::shellwords {

// Where a statement is walked from.
struct StmtContext {
  std::string_view origin = kOriginTop;
  int depth = 0;
  bool stdin_piped = false;
};

// Walks every top-level statement of the program with origin "top".
void WalkProgram(Walker& w, const shellsyntax::Program& prog);
// Walks one statement; above kMaxDepth it caps instead.
void WalkStmt(Walker& w, const shellsyntax::Stmt* stmt, const StmtContext& ctx);
// Walks every command and process substitution below node, at depth + 1.
void NodeSubsts(Walker& w, const shellsyntax::Node* node, int depth);
// Bodies of functions declared but never walked, with origin "func_body".
void WalkPendingBodies(Walker& w);

// Records the command words of one reading: strips wrappers and records the
// program that finally runs. chain is the wrapper chain so far.
void Argv(Walker& w, Toks reading, const StmtContext& ctx, std::vector<std::string> chain);

// The program name as compared and recorded: the part after the last "/" or
// "\" (unless that is the last byte); with fold_case lower-cased and a
// trailing ".exe" dropped from names of at least 4 bytes.
std::string ProgName(std::string_view text, bool fold_case);

// Whether a command's literal words (program first) decode base64 or hex.
bool IsDecoder(const std::vector<std::string>& words);

}  // namespace tovra::shellwords
