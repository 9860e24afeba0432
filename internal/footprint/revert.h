// Undoing what onboarding wrote into one of the four native agent settings
// files, with the prior values the footprint recorded. A JSON file that does
// not parse is never changed, and nothing is written through a link.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/footprint/inventory.h"
#include "internal/footprint/record.h"

namespace tovra::footprint {

inline constexpr std::string_view kActionRestored = "restored";
inline constexpr std::string_view kActionDeleted = "deleted";
inline constexpr std::string_view kActionLeft = "left";
inline constexpr std::string_view kActionAbsent = "absent";
inline constexpr std::string_view kActionFailed = "failed";

struct Outcome {
  std::string path;
  // The key, the event of a removed hook entry, the TOML table header, or
  // the parent object's name; may be empty.
  std::string key;
  std::string action;
  std::string detail;
  std::optional<Error> err;
  // The key or block concerned can keep prompt capture on.
  bool privacy = false;

  // "<action>[ <key>] in <path>[ (<detail>)][: <error>]".
  std::string String() const;
};

bool IsPromptKey(std::string_view key);

// The outcomes of reverting config's file in home (never empty); record is
// absent when the footprint could not be loaded.
std::vector<Outcome> RevertHarnessConfig(std::string_view home, const Record* record, std::string_view owner,
                                         const HarnessConfig& config);

// The command runs one of this program's installed hook or main programs:
// one of its words is an installed path, or this build's hook program path
// (bare or in double quotes).
bool IsTovraCommand(std::string_view command);

}  // namespace tovra::footprint
