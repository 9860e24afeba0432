// Runs one program with captured standard output: no shell and no PATH
// search (the path must be absolute), standard input and error on /dev/null,
// a time limit after which the program's process group is killed and reaped.
// Private to this package for now; a shared process runner may replace it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::netdetect {

struct Command {
  std::string path;               // absolute
  std::vector<std::string> args;  // without the program name
  std::chrono::milliseconds time_limit{1000};
  std::size_t max_output = 16 << 20;  // more output than this is a failure
};

inline constexpr Sentinel kErrTimeLimit{"netdetect: program ran past its time limit"};

// The program's standard output when it exits with status 0. Errors: a
// relative path, a start failure, kErrTimeLimit (the program was killed), an
// exit status other than 0 or a signal, output beyond max_output.
Result<std::string> RunOutput(const Command& cmd);

}  // namespace tovra::netdetect
