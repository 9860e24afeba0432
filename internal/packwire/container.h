// The container section of a pack: its defaults and the checks DecodePack
// runs on it (the last validation pass). Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/packwire/pack.h"

namespace tovra::packwire {

inline constexpr std::string_view kEgressObserve = "observe";
inline constexpr std::string_view kEgressAllowlist = "allowlist";
inline constexpr std::int64_t kDefaultHoldBudgetSeconds = 600;
inline constexpr std::string_view kWorkloadNamePattern = "^[a-z0-9][a-z0-9-]{1,62}$";

// Every problem of the section, in the order of its fields (DecodePack
// prefixes them with "packwire: container section: ").
std::vector<std::string> ValidateContainerSection(const ContainerSection& c);

// The four workload fields come together, each in its shape.
std::vector<std::string> ValidateWorkloadIdentity(const ContainerSection& c);

// A host name of ASCII letters, digits, "-", "." and "_", optionally behind
// one leading "*.", under 254 bytes in all.
bool ValidEgressHost(std::string_view host);

// Why one private_cidrs entry is refused ("" when accepted): not a prefix,
// not inside a non-public range, overlapping an always-refused range, or
// covering a cloud metadata address.
std::string RefusedByPrivateCIDR(std::string_view entry);

}  // namespace tovra::packwire
