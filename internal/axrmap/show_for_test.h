// Test support: mapped records as text the tests compare. Test code only.
#pragma once

#include <string>
#include <vector>

#include "internal/axrmap/toolmap.h"

namespace tovra::axrmap {

// "cap sens root [shapes] tool [flags] | path | host" for each record.
inline std::string Show(const std::vector<Mapped>& ms) {
  std::string out;
  for (const auto& m : ms) {
    if (!out.empty()) out += "\n";
    out += m.record.Serialize().substr(5);
    if (!m.display.path.empty()) out += " | path=" + m.display.path;
    if (!m.display.url_host.empty()) out += " | host=" + m.display.url_host;
  }
  return out;
}

}  // namespace tovra::axrmap
