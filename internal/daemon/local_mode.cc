#include "internal/daemon/local_mode.h"

#include <atomic>
#include <cstdlib>
#include <string_view>

namespace tovra::daemon {
namespace {

std::atomic<bool>& Flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace

bool LocalModeEnvOn() {
  const char* v = std::getenv("TOVRA_LOCAL_MODE");
  if (v == nullptr) return false;
  std::string_view s(v);
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

bool LocalModeEnabled() { return LocalModeEnvOn() || Flag().load(std::memory_order_acquire); }

void RaiseLocalModeFlag() { Flag().store(true, std::memory_order_release); }

void ResetLocalModeFlagForTest() { Flag().store(false, std::memory_order_release); }

}  // namespace tovra::daemon
