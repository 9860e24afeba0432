// Running an outside program for the probe: no shell, an explicit argument
// list, environment and working folder, standard output and error collected
// in memory, and a wall budget after which its whole process group is
// killed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "internal/task/context.h"

namespace tovra::hookprobe {

struct ProcessSpec {
  std::string path;
  std::vector<std::string> args;  // after argv[0]
  std::vector<std::string> env;   // NAME=value, exactly what the program sees
  std::string cwd;                // empty: ours
  std::chrono::nanoseconds budget{0};  // 0: none beyond the context
};

struct ProcessResult {
  int exit_code = -1;  // -1 when the program did not exit by itself
  bool killed = false;
  std::string out;
  std::string err;
};

// Starts the program (errors only when it could not be started) and waits
// for it, at most the budget and never past the context.
Result<ProcessResult> RunProcess(const task::Context& ctx, const ProcessSpec& spec);

}  // namespace tovra::hookprobe
