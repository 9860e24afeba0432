// The machine's fixed folders where agents' executables are installed, one
// list for every search: harness discovery, the ship writers' detection and
// the resolution of an agent's binary for a probe.
#pragma once

#include <string>
#include <vector>

namespace tovra::paths {

struct InstallDir {
  std::string dir;
  // The install root a resolved executable under dir must lie in.
  std::string root;
  bool operator==(const InstallDir&) const = default;
};

// In search order, repeated folders dropped: /usr/local/bin, /usr/bin and the
// npm global prefix's bin folder. The prefix is NPM_CONFIG_PREFIX when it is
// an absolute path, else /usr/local; npm itself is never run.
// TOVRA_SYSTEM_ROOT, when set to an absolute path, stands in for "/" under
// /usr/local and /usr (tests point it at a temporary folder). Both variables
// are read on every call.
std::vector<InstallDir> SystemInstallDirs();

}  // namespace tovra::paths
