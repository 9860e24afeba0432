// Whether a process number names a running process, for telling live clients
// and sessions from dead ones. Never signals the process.
#pragma once

#include <cstdint>

namespace tovra::procstate {

// True only when n names a process that is running now. Numbers outside
// 1 .. 2^32-1, processes that have exited (zombies included) and processes
// whose state cannot be read all answer false.
//
// Not the opposite of the stale-temporary sweep's "process gone" test: that
// one keeps a file when it cannot tell, where this one says "not alive".
// Stateless; safe from any thread.
bool Alive(int64_t n);

}  // namespace tovra::procstate
