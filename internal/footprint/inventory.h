// The four native agent settings files that onboarding edits and revert
// restores, and the system paths uninstalling removes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/footprint/record.h"

namespace tovra::footprint {

struct HarnessConfig {
  std::string name;
  // Path components under the home.
  std::vector<std::string> rel_path;
  std::string_view format;
  // The keys onboarding sets.
  std::vector<std::string> keys;
  // The TOML table header onboarding appends (toml_block).
  std::string block;
  // The JSON object holding the keys of a json_nested file.
  std::string parent;

  // The home joined with rel_path.
  std::string Path(std::string_view home) const;
};

// claude-code, gemini-cli, codex, cursor, in that order.
const std::vector<HarnessConfig>& HarnessConfigs();

// Fourteen file and dir entries (only kind and path set); the Claude Code
// drop-in's path is asked anew on every call.
std::vector<Entry> SystemPaths();

// Whether the cleaned path lies in a tree the user controls (a package
// manager's prefix), where uninstall must not remove things as root.
bool InUserControlledTree(std::string_view path);

}  // namespace tovra::footprint
