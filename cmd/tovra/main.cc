// tovra: the main program's entry.
#include <cstdio>
#include <string_view>

#include "cmd/tovra/version.h"

int main(int argc, char** argv) {
  if (argc >= 2) {
    std::string_view cmd = argv[1];
    if (cmd == "version" || cmd == "--version") {
      std::printf("%s\n", tovra::cmd::kVersion);
      return 0;
    }
    std::fprintf(stderr, "tovra: command %s is not available yet\n", argv[1]);
    return 1;
  }
  std::fprintf(stderr, "usage: tovra version\n");
  return 0;
}
