// The fixed reference tables beside the detector catalogue: the version of
// each framework the mappings follow, and the titles of the compliance
// controls the catalogue maps to. Built once, read without locks.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovra::taxonomy {

// A framework's name exactly as mappings and tables write it.
using Framework = std::string;
// One letter, "S" or "P"; handed on unchanged by every reader.
using Grade = std::string;

inline constexpr std::string_view kAttack = "MITRE-ATT&CK";
inline constexpr std::string_view kAtlas = "MITRE-ATLAS";

// One compliance control of a catalogue entry.
struct Control {
  Framework framework;
  std::string id;
  std::string title;  // copied from the control-title table
  Grade grade;
  bool operator==(const Control&) const = default;
};

// Framework name to version, 14 rows.
const std::unordered_map<std::string, std::string>& FrameworkVersions();
// The version of a framework; empty when the table has no row for it.
std::string FrameworkVersion(std::string_view framework);

// Framework to control id to title: 12 frameworks, 69 controls.
using ControlTitleTable = std::unordered_map<std::string, std::unordered_map<std::string, std::string>>;
const ControlTitleTable& ControlTitles();
// A control's title; empty for a framework or id without a row (exact,
// case-sensitive lookup).
std::string ControlTitle(std::string_view framework, std::string_view id);
// The framework a control id stands under (ids do not repeat across
// frameworks); empty when no framework holds it.
std::string FrameworkOfControl(std::string_view id);

// The nine supply-chain controls, graded with the two grades given.
std::vector<Control> SupplyChainControls(std::string_view first, std::string_view second);

}  // namespace tovra::taxonomy
