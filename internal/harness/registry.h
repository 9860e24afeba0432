// The harness registry: the one constant table of the agents the system
// knows, and its lookups. Built on first use and never changed afterwards, so
// any number of threads may read it without locks. Lookups walk the rows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/harness/harness.h"

namespace tovra::harness {

// The rows in their fixed order (56 of them).
const std::vector<Harness>& Registry();

// The row whose platform equals the word byte for byte, or nullptr (also for
// the empty word). The pointer stays valid for the life of the process.
const Harness* ByPlatform(std::string_view platform);

// The row an OpenTelemetry service.name belongs to, or nullptr: the name,
// trimmed of white space and lower-cased, equals a row's platform word or one
// of its service names; the first such row in table order wins.
const Harness* ByOTelServiceName(std::string_view service_name);

// The name to show a person: the row's short name, else its display name;
// the word itself when no row has it; empty for the empty word.
std::string PromptName(std::string_view platform);

// The rows as built for a program running on the given operating system
// ("darwin", "linux" or "windows"): only the hook lane of the ship-path rows
// depends on it. Registry() is this for the system the build stands for.
std::vector<Harness> BuildRegistry(std::string_view os);

}  // namespace tovra::harness
