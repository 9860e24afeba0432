// Compliance coverage: for a set of enabled rules and an enforcement mode,
// which controls of each compliance framework and which techniques of each
// threat framework some enabled rule speaks to, and whether the device
// prevents or only detects there. Works from a crosswalk built once at
// program start.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::coverage {

// One framework item: a control, or a technique of a threat framework.
struct Control {
  std::string framework;
  std::string version;  // left out when empty
  std::string id;
  std::string title;
};

struct ControlCoverage {
  Control control;
  bool covered = false;
  std::vector<std::string> by_rules;  // left out when empty
  std::string relation;               // "prevents", "detects"; left out when empty
};

struct FrameworkCoverage {
  std::string framework;
  std::string version;  // left out when empty
  std::int64_t covered = 0;
  std::int64_t total = 0;
  std::int64_t prevented = 0;
  std::int64_t detected = 0;
  std::vector<ControlCoverage> controls;
};

// Catalogue id to the items of its resolved mappings, in their order.
using CrosswalkMap = std::unordered_map<std::string, std::vector<Control>>;

// Builds the crosswalk from the resolved mappings of every catalogue entry.
CrosswalkMap BuildCrosswalk();
// The process-wide crosswalk, built on the first call (the program's
// start-up init makes that call, which also loads the technique indexes).
const CrosswalkMap& Crosswalk();

// A rule id reduced to the form the crosswalk is keyed by (its family).
std::string NormalizeRuleID(std::string_view rule_id);

// Per-framework coverage, frameworks and rows in byte order. Never fails.
std::vector<FrameworkCoverage> ComputeCoverageInMode(const std::vector<std::string>& enabled, std::string_view mode);

// The list as the attest command writes it: indented by two spaces,
// HTML-safe.
Result<std::string> EncodeCoverage(const std::vector<FrameworkCoverage>& list);

}  // namespace tovra::coverage
