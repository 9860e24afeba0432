#include "internal/daemon/local_policy.h"

#include <cstdlib>

#include "internal/paths/filepath.h"

namespace tovra::daemon {

Result<LocalPolicy> LoadLocalPolicy(std::string_view /*path*/) { return LocalPolicy{}; }

std::string ResolvePolicyDataDir(std::string_view text) {
  if (!text.starts_with("~/")) return std::string(text);
  const char* home = std::getenv("HOME");
  return paths::Join({home != nullptr ? home : "", text.substr(2)});
}

}  // namespace tovra::daemon
