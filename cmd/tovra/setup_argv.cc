#include "cmd/tovra/setup_argv.h"

#include <ostream>

namespace tovra::cmd {

std::optional<int> RefuseTokenArgv(std::string_view word, const std::vector<std::string>& args, Streams& io) {
  for (const std::string& a : args) {
    if (a == "--token" || a.starts_with("--token=")) {
      std::string use = "the TOVRA_DEPLOY_TOKEN environment variable";
      if (word == "daemon") use = "`token:` in /etc/tovra/config.yaml (--config <file>) or " + use;
      io.err << "tovra " << word
             << ": --token is refused (the token would be visible in ps to every local user for as long as the "
                "process runs). Use "
             << use << ".\n";
      return 2;
    }
  }
  return std::nullopt;
}

}  // namespace tovra::cmd
