// The approvals command is recognised ahead of the entry proper: only with the
// second words "list" or "reset-key" (administration) or "enroll", "offers" or
// "launch-helpers"; any other form reaches the command table (and is unknown).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/tovra/entry.h"

namespace tovra::cmd {

// Returns the exit code when the approvals command took the command line.
std::optional<int> RunApprovalsAtStartup(const std::vector<std::string>& args, Streams& io);

// Applies the interception CA's name-constraint grant before any command runs.
// Reports on the error stream only and never changes the exit code.
void ApplyNameConstraintGrant(Streams& io);

// Replaces the grant step (tests keep the machine's grant file out of reach).
void SetGrantStepForTesting(std::function<void(Streams&)> step);

}  // namespace tovra::cmd
