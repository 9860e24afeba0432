// posix_spawn attributes for a helper program the daemon runs and may have to
// end: no signal blocked, SIGPIPE, SIGINT and SIGTERM at their defaults (the
// daemon's own dispositions do not leak into it), and a process group of its
// own, so ending the group ends whatever the program started.
#pragma once

#include <spawn.h>

namespace tovra::platform {

class CleanSpawnAttr {
 public:
  CleanSpawnAttr();
  ~CleanSpawnAttr();
  CleanSpawnAttr(const CleanSpawnAttr&) = delete;
  CleanSpawnAttr& operator=(const CleanSpawnAttr&) = delete;

  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace tovra::platform
