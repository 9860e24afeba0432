// The trust suppression: findings of the mismatch kind made by a process
// inside a sanctioned harness hook subtree are withdrawn, unless they touch
// a sensitive target. The process-wide oracle answers whether a process lies
// inside such a subtree; without one every finding stands.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/divergence/result.h"

namespace tovra::divergence {

using TrustOracle = std::function<bool(std::int64_t pid)>;

// Installs the oracle, or clears the slot when given none.
void SetTrustOracle(TrustOracle oracle);
bool InSanctionedBoundary(std::int64_t pid);
bool WithdrawableByTrust(std::string_view type);
bool WithdrawableFinding(const Result& finding);
// (the finding, "") when it stands; (none, "harness_hook_subtree") when the
// acting process lies inside the boundary.
std::pair<std::optional<Result>, std::string_view> ApplyTrust(std::optional<Result> finding, std::int64_t pid);

}  // namespace tovra::divergence
