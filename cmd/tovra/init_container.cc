#include "cmd/tovra/init_container.h"

#include <ostream>

namespace tovra::cmd {

int RunInitContainer(const std::vector<std::string>&, Streams& io) {
  io.err << "tovra-init: refused: init-container runs only on Linux (the agent container)\n";
  return 2;
}

}  // namespace tovra::cmd
