#include "internal/paths/bin_dirs.h"

#include <algorithm>
#include <cstdlib>

#include "internal/paths/filepath.h"

namespace tovra::paths {
namespace {

std::string AbsoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v != '/') return {};
  return Clean(v);
}

}  // namespace

std::vector<InstallDir> SystemInstallDirs() {
  const std::string root = AbsoluteEnv("TOVRA_SYSTEM_ROOT");
  auto under_root = [&root](std::string_view p) { return root.empty() ? std::string(p) : Join({root, p}); };
  std::string npm_prefix = AbsoluteEnv("NPM_CONFIG_PREFIX");
  if (npm_prefix.empty()) npm_prefix = under_root("/usr/local");
  const std::vector<InstallDir> all = {
      {under_root("/usr/local/bin"), under_root("/usr/local")},
      {under_root("/usr/bin"), under_root("/usr")},
      {Join({npm_prefix, "bin"}), npm_prefix},
  };
  std::vector<InstallDir> out;
  for (const InstallDir& d : all) {
    auto same = [&d](const InstallDir& e) { return e.dir == d.dir; };
    if (std::find_if(out.begin(), out.end(), same) == out.end()) out.push_back(d);
  }
  return out;
}

}  // namespace tovra::paths
