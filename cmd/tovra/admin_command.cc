#include "cmd/tovra/admin_command.h"

#include <ostream>

#include "cmd/tovra/config_command.h"

namespace tovra::cmd {

int RunAdminCommand(const std::string& word, const std::vector<std::string>& args, Streams& io) {
  if (word == "tenant") {
    // The tenant-pin command is not part of this build yet; say so and fail,
    // as the entry does for every such command.
    io.err << "tovra: the tenant command is not available in this build yet\n";
    return 1;
  }
  return RunConfigCommand(args, io.out, io.err);
}

}  // namespace tovra::cmd
