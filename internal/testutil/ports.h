// Test support: a loopback TCP port free at the moment of the call, for a
// test daemon's listeners (other test programs may run at the same time).
#pragma once

namespace tovra::testutil {

int FreeLoopbackPort();

}  // namespace tovra::testutil
