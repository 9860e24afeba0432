#include "internal/platform/elevation.h"

#include <unistd.h>

namespace tovra::platform {
namespace {
std::optional<bool>& Override() {
  static std::optional<bool> answer;
  return answer;
}
}  // namespace

bool IsElevated() {
  if (Override()) return *Override();
  return ::geteuid() == 0;
}

void SetElevatedForTest(std::optional<bool> answer) { Override() = answer; }

}  // namespace tovra::platform
