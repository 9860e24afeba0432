// The detector catalogue: every finding type and policy category with the
// threat techniques (MITRE ATT&CK, MITRE ATLAS) and the compliance controls
// it bears on. Fixed at start-up; read by any number of tasks without a lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/packages/taxonomy/framework.h"

namespace tovra::taxonomy {

// "divergence", "action" or "policy".
using Kind = std::string;

struct Threat {
  Framework framework;  // kAttack or kAtlas
  std::string tactic;   // the tactic's short name, e.g. "credential-access"
  std::string technique;
  Grade grade;
  bool operator==(const Threat&) const = default;
};

struct Meta {
  std::string id;
  Kind kind;
  std::string summary;
  std::vector<Threat> threats;
  std::vector<Control> controls;
};

// Hashes and compares ids as text views, so a lookup by a view allocates
// nothing.
struct IDHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Entry id to entry, 34 entries, exact ids. Keeps no order.
using CatalogMap = std::unordered_map<std::string, Meta, IDHash, std::equal_to<>>;
const CatalogMap& Catalog();

// The entry of an exact id, or null.
const Meta* Lookup(std::string_view id);

// Every id of the catalogue, sorted ascending by bytes.
std::vector<std::string> IDs();

// The two shared control lists of the approval entries.
const std::vector<Control>& SelfApprovalControls();
const std::vector<Control>& SteeredApprovalControls();

}  // namespace tovra::taxonomy
