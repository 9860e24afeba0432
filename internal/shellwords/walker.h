// The state of one analysis, shared by the steps of the walk. One per call
// of Parse, owned by the thread that runs the analysis and never shared.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/shellsyntax/syntax.h"
#include "internal/shellwords/functions_defs.h"
#include "internal/shellwords/parse.h"
#include "internal/shellwords/scope.h"

namespace tovra::shellwords {

using Redirs = std::span<const shellsyntax::Redirect* const>;

// Where a statement is walked from.
struct StmtContext {
  std::string_view origin = kOriginTop;
  int depth = 0;
  bool stdin_piped = false;
  // Redirections of the enclosing blocks, subshells, if clauses, loops and
  // case clauses, outermost first: what a shell or interpreter reads.
  Redirs inherited;
};

struct Walker {
  // Room for the words of an ordinary line up front, so that they are not
  // moved as the list grows.
  explicit Walker(Options o) : opt(o) { words.reserve(16); }

  Options opt;
  std::vector<hookwire::CommandWord> words;
  std::set<std::string, std::less<>> opaque;
  // Program names defined in the text (aliases, functions, hash -p names),
  // folded like program names.
  std::set<std::string, std::less<>> defined;
  // Wrapper chain inherited by commands of an injector's command string.
  std::vector<std::string> outer;
  bool capped = false;
  // Aliases and functions known so far in the text being walked.
  InlineDefs defs;
  // Enclosing constructs whose effects are uncertain (branches, loops,
  // and-or lists, pipelines, isolated walks, inlined bodies); definitions
  // made while it is above 0 are uncertain.
  int hidden = 0;
  // Indexes of words exempt from the defined-name check.
  std::set<size_t> exempt;
  // Functions being inlined and their call frames, innermost last.
  std::vector<InlineFrame> stack;
  std::vector<CallFrame> frames;
  // Function inlinings done so far.
  int walks = 0;
  // Environment entries (name=value) inherited by an inlined body's commands.
  std::vector<std::string> inherit;
  // Environment entries (name=value) of the command being walked.
  std::vector<std::string> env;
  int pipe = 0;     // number of the enclosing pipeline, 0 outside
  int stage = 0;    // 1-based stage in it, 0 outside
  int pipe_seq = 0; // pipelines seen so far
  // Variable bindings, taint and read-only names of the text being walked.
  ResolveScope scope;
  // The second reading of a command is being walked and differs from the
  // first only by field splitting.
  bool no_split = false;
  // Programs of eval'd text: the functions they define are still inlined
  // after the eval, so their trees live as long as the analysis.
  std::vector<std::unique_ptr<shellsyntax::Program>> kept;
  // The analysis's deadline; once passed, the walk stops and the analysis
  // ends as timed out (Finish gives status "parse_failed").
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  bool expired = false;
  int steps = 0;

  // Counts one step of the walk and reads the clock every kDeadlineStride
  // steps; true once the deadline has passed. Every walk step that may
  // recurse or loop asks first and returns at once when it is true.
  bool Expired() {
    if (expired) return true;
    if ((++steps & (kDeadlineStride - 1)) == 0 && std::chrono::steady_clock::now() >= deadline) {
      expired = true;
    }
    return expired;
  }
  static constexpr int kDeadlineStride = 32;

  void Mark(std::string_view reason);
  void Cap();
  // Replaces every entry of name in env by name=value, appended last.
  void SetEnv(std::string_view name, std::string_view value);
  void UnsetEnv(std::string_view name);
  // Parses one whole program (comments dropped).
  static tovra::Result<shellsyntax::Program> ParseProgram(std::string_view text);
  // The result of the walk, which takes the words: the last step of an
  // analysis. Walks the bodies of functions never called first.
  shellwords::Result Finish();
};

// Runs action and discards every change it makes to the variable table;
// hidden is one higher during it, and a return inside it does not count for
// the enclosing function.
template <class F>
void Isolated(Walker& w, F&& action) {
  Vars saved = w.scope.vars;
  ++w.hidden;
  const bool had_frame = !w.frames.empty();
  const bool returned = had_frame && w.frames.back().returned;
  action();
  if (had_frame && !w.frames.empty()) w.frames.back().returned = returned;
  --w.hidden;
  w.scope.vars = std::move(saved);
}

}  // namespace tovra::shellwords
