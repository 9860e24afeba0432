#include "internal/approval/runtime/match_class.h"

#include <algorithm>
#include <vector>

#include "internal/packwire/script_file.h"

namespace tovra::approval::runtime {

std::string HoldMatchClass(const cloud::EnforcementResult& res) {
  const auto script = [](const std::string& m) { return packwire::IsScriptFileMatch(m); };
  if (std::ranges::any_of(res.matched_on, script)) return "script_file";
  std::vector<std::string_view> entries;
  for (const std::vector<std::string>& group : res.hold_matched_on) {
    if (std::ranges::any_of(group, script)) continue;
    entries.insert(entries.end(), group.begin(), group.end());
  }
  if (entries.empty()) return {};
  if (std::ranges::any_of(entries, [](std::string_view e) { return e.starts_with("script_file:"); })) {
    return "script_file";
  }
  bool dyn = false;
  for (std::string_view e : entries) {
    if (e.find(":opaque:") != std::string_view::npos || e.find(":status:") != std::string_view::npos ||
        e == "tool_type:unclassified") {
      return "opaque";
    }
    dyn = dyn || e.ends_with(":dyn");
  }
  return dyn ? "dyn" : "literal";
}

}  // namespace tovra::approval::runtime
