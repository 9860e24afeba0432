#include "internal/procstate/alive.h"

#include "internal/platform/process.h"

namespace tovra::procstate {

bool Alive(int64_t n) {
  if (n <= 0 || n >= (int64_t{1} << 32)) return false;
  // kUnknown (unreadable, or a number this platform's pids never reach) is
  // not alive.
  return platform::ProbeProcess(n) == platform::ProcessLiveness::kRunning;
}

}  // namespace tovra::procstate
