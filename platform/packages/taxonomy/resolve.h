// Resolved mappings: an identifier's threat techniques and compliance
// controls, each with its framework's version and, for techniques, the
// name, page and tactic id from the technique indexes; and the "frameworks"
// label of detection and policy events, their compact JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/packages/taxonomy/framework.h"

namespace tovra::taxonomy {

struct Resolved {
  Framework framework;    // "fw"
  std::string version;    // "v"
  std::string id;         // "id"
  std::string name;       // "n"
  std::string url;        // "url", left out when empty
  std::string tactic_id;  // "ta", left out when empty
  std::string tactic;     // "tactic", left out when empty
  Grade grade;            // "g"
};

// The part of a rule id before the first ".", then ":", then "#" (each cut
// only when it lies after the first character).
std::string Family(std::string_view rule_id);

// The identifier's mappings, or its family's when the identifier itself is
// not catalogued; empty when neither is. Ordered by framework, tactic, id.
std::vector<Resolved> For(std::string_view id);

// The compact, HTML-safe JSON array of the mappings.
std::string EncodeResolved(const std::vector<Resolved>& list);

// The "frameworks" label text of an identifier, served from the label cache
// after the first call for its catalogued key; false when neither the id nor
// its family is catalogued.
bool LabelValue(std::string_view id, std::string* out);

// The number of entries in the label cache.
std::size_t LabelCacheSize();

}  // namespace tovra::taxonomy
