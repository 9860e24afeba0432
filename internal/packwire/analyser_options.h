// How the pack library asks the shell analyser: its default limits (50 ms,
// 65536 bytes, 64 levels), on the judging thread. A worker thread per
// command would cost more than judging a whole pack; the analysis stays
// bounded there by its deadline checks and the input and nesting limits.
#pragma once

#include "internal/shellwords/parse.h"

namespace tovra::packwire {

inline shellwords::Options AnalyserOptions() {
  shellwords::Options o;
  o.on_calling_thread = true;
  return o;
}

}  // namespace tovra::packwire
