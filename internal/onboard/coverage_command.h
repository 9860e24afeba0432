// `tovra coverage`: which agents installed for the console user are wired
// into the system, which are installed but unguarded, which this release
// cannot check, and whether the daemon runs; as text or one JSON document,
// with an exit code for scripts.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace tovra::onboard {

// What the command asks of the machine beyond the files, replaceable by tests.
struct CoverageProbes {
  std::function<bool(int port)> daemon_reachable;
  std::function<std::chrono::system_clock::time_point()> now;
};

// Runs the command with the arguments after "coverage" and returns the exit
// code: 0 every probed agent wired and nothing unprobed installed; 1 an
// agent unguarded; 2 inconclusive (no console user, the daemon not running,
// bad flags); 3 an installed agent without a probe or unreadable by its probe.
int RunCoverage(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                const CoverageProbes& probes = {});

}  // namespace tovra::onboard
