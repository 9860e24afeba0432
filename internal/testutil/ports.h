// Test support: a loopback TCP port free at the moment of the call, for a
// test daemon's listeners (other test programs may run at the same time).
#pragma once

#include <string>
#include <vector>

namespace tovra::testutil {

int FreeLoopbackPort();

// args with "--port" and "--api-port" set to free loopback ports (each added
// only when args do not give it), so a test daemon never contends for the
// default ports with daemons of other test programs.
std::vector<std::string> WithFreeDaemonPorts(std::vector<std::string> args);

}  // namespace tovra::testutil
