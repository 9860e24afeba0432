#include "pkg/hookwire/address.h"

namespace tovra::hookwire {

bool IsPipeAddress(std::string_view address) { return address.starts_with(kPipePrefix); }

std::chrono::seconds SidecarDeadline(std::string_view platform) {
  if (platform == "claude-code" || platform == "codex") return std::chrono::seconds(10);
  return std::chrono::seconds(5);
}

}  // namespace tovra::hookwire
