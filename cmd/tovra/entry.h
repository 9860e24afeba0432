// The tovra command line: the command table, the usage text and the entry that
// hands the arguments to exactly one handler.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace tovra::cmd {

// The three standard streams a command may use.
struct Streams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// Runs the program with its arguments (argv[0] excluded) and returns the
// process's exit code. Never exits the process itself.
int Main(const std::vector<std::string>& args, Streams& io);

// Writes the usage text to the given stream (the program writes it to
// standard error).
void PrintUsage(std::ostream& err);

}  // namespace tovra::cmd
