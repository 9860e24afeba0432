#include "internal/harnesslit/cells.h"

#include <array>

namespace tovra::harnesslit {
namespace {

// One row per ship-path agent: where its hook is lit, and whether it shows
// the block reason on darwin, linux and windows (in that order).
struct ShipRow {
  std::string_view platform;
  std::vector<std::string_view> lit;
  std::array<bool, 3> reason_shown;
};

constexpr std::array<std::string_view, 3> kSystems = {"darwin", "linux", "windows"};

const std::vector<ShipRow>& Rows() {
  static const std::vector<ShipRow> rows = {
      {"codebuddy", {"darwin", "linux", "windows"}, {true, true, true}},
      {"codewhale", {"darwin", "linux", "windows"}, {false, false, false}},
      {"copilot-cli", {"darwin", "linux", "windows"}, {true, true, true}},
      {"grok-cli", {"darwin", "linux", "windows"}, {true, true, true}},
      {"hermes-agent", {"darwin", "linux", "windows"}, {true, true, true}},
      {"kimi-code", {"darwin", "linux", "windows"}, {true, true, true}},
      {"letta-code", {"darwin", "linux", "windows"}, {true, true, true}},
      {"mistral-vibe", {"darwin", "linux", "windows"}, {true, true, true}},
      {"openhands", {"darwin", "linux", "windows"}, {true, true, true}},
      {"qwen-code", {"darwin", "linux", "windows"}, {true, true, true}},
  };
  return rows;
}

}  // namespace

const std::map<std::string_view, std::vector<std::string_view>>& Cells() {
  static const auto* cells = [] {
    auto* m = new std::map<std::string_view, std::vector<std::string_view>>();
    for (const ShipRow& row : Rows()) (*m)[row.platform] = row.lit;
    return m;
  }();
  return *cells;
}

const std::map<std::string_view, std::map<std::string_view, bool>>& ReasonShownCells() {
  static const auto* cells = [] {
    auto* m = new std::map<std::string_view, std::map<std::string_view, bool>>();
    for (const ShipRow& row : Rows()) {
      auto& flags = (*m)[row.platform];
      for (std::size_t i = 0; i < kSystems.size(); ++i) flags[kSystems[i]] = row.reason_shown[i];
    }
    return m;
  }();
  return *cells;
}

bool On(std::string_view platform, std::string_view os) {
  const auto& cells = Cells();
  const auto it = cells.find(platform);
  if (it == cells.end()) return false;
  for (std::string_view listed : it->second) {
    if (listed == os) return true;
  }
  return false;
}

bool ReasonShown(std::string_view platform, std::string_view os) {
  const auto& cells = ReasonShownCells();
  const auto it = cells.find(platform);
  if (it == cells.end()) return false;
  const auto flag = it->second.find(os);
  return flag != it->second.end() && flag->second;
}

}  // namespace tovra::harnesslit
