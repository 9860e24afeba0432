// The state of one analysis, shared by the steps of the walk. One per call
// of Parse, owned by the thread that runs the analysis and never shared.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/shellsyntax/syntax.h"
#include "internal/shellwords/parse.h"

namespace tovra::shellwords {

struct Walker {
  explicit Walker(Options o) : opt(o) {}

  Options opt;
  std::vector<hookwire::CommandWord> words;
  std::set<std::string, std::less<>> opaque;
  // Program names defined in the text (aliases, functions, hash -p names),
  // folded like program names.
  std::set<std::string, std::less<>> defined;
  // Wrapper chain inherited by commands of an injector's command string.
  std::vector<std::string> outer;
  bool capped = false;
  // Enclosing constructs whose effects are uncertain (branches, loops,
  // and-or lists, pipelines, isolated walks).
  int hidden = 0;
  // Indexes of words exempt from the defined-name check.
  std::set<size_t> exempt;
  // Function inlinings done so far.
  int walks = 0;
  // Environment entries (name=value) inherited by an inlined body's commands.
  std::vector<std::string> inherit;
  // Environment entries (name=value) of the command being walked.
  std::vector<std::string> env;
  int pipe = 0;     // number of the enclosing pipeline, 0 outside
  int stage = 0;    // 1-based stage in it, 0 outside
  int pipe_seq = 0; // pipelines seen so far
  bool no_split = false;
  // Function bodies declared in the text and not walked yet, in order.
  std::vector<const shellsyntax::Stmt*> pending_bodies;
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
  // The result of the walk so far; walks pending function bodies first.
  shellwords::Result Finish();
};

}  // namespace tovra::shellwords
