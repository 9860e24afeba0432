// The production control plane as this program knows it: its domain and the
// public roots that issue its hosts' certificates, held in one table. Tests
// replace the table (a test root and the same or another domain) through
// the seam below; nothing else changes it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tovra::cloud {

struct PinnedRoot {
  std::string name;  // display name, used in refusal texts
  std::string pem;   // one CERTIFICATE block
};

struct PinTable {
  // A host is a production host when it equals this domain or ends with
  // "." and it.
  std::string production_domain;
  std::vector<PinnedRoot> roots;
};

// The compiled-in roots, in their order.
const std::vector<PinnedRoot>& EmbeddedPinnedRoots();

// The table in effect: the compiled-in one unless a test replaced it.
PinTable CurrentPinTable();

// Test seam: replaces the table (nullopt restores the compiled-in one).
void SetPinTableForTesting(std::optional<PinTable> table);

}  // namespace tovra::cloud
