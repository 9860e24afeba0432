#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmd/tovra-hook/modes.h"

int main(int argc, char** argv) {
  // A daemon or an agent that closes its end early must lead to the
  // fallback answer, not kill the hook.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  tovra::hook::ProcessIo io;
  tovra::hook::HookDeps deps;
  deps.io = &io;
  const int code = tovra::hook::RunHook(args, deps);
  // Tasks that may still run (an abandoned hold check, a hold's wait) end
  // with the process; skipping static destruction keeps them from racing it.
  ::_exit(code);
}
