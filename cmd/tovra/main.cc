// tovra: the main program.
#include <iostream>
#include <string>
#include <vector>

#include "cmd/tovra/entry.h"
#include "cmd/tovra/startup_init.h"

int main(int argc, char** argv) {
  if (auto st = tovra::cmd::InitProgram(); !st) {
    std::cerr << "tovra: " << st.error().Text() << "\n";
    return 1;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  tovra::cmd::Streams io{std::cin, std::cout, std::cerr};
  int code = tovra::cmd::Main(args, io);
  std::cout.flush();
  return code;
}
