// The divergence detector: compares one action that an agent's process was
// observed to perform (a file read, write, delete or rename, a process start
// or fork) with the declared intent of the tool call linked to that process.
// Every candidate ends either as a finding or as a discard at a named gate,
// and both are booked in the attrition ledger, so that the ledger balances.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/divergence/intents.h"
#include "internal/divergence/ledger.h"
#include "internal/divergence/result.h"

namespace tovra::divergence {

// A finding and an empty reason, or nothing and the discard reason.
std::pair<std::optional<Result>, std::string_view> CheckRules(const DeclaredIntent* intent, std::string_view path,
                                                              std::string_view action, std::int64_t pid);
std::pair<std::int64_t, std::string> ScoreDivergence(std::string_view type, std::string_view path);

std::optional<Result> Check(const DeclaredIntent* intent, std::string_view path, std::string_view action,
                            std::int64_t pid, AttritionLedger& ledger = Ledger());
std::optional<Result> CheckFork(const DeclaredIntent* intent, std::string_view path, std::string_view exe,
                                std::int64_t pid, const std::vector<std::string>& argv,
                                AttritionLedger& ledger = Ledger());
struct ExecFindings {
  std::optional<Result> path;
  std::optional<Result> command;
};
ExecFindings CheckExec(const DeclaredIntent* intent, std::string_view path, std::string_view exe, std::int64_t pid,
                       const std::vector<std::string>& argv, AttritionLedger& ledger = Ledger());

}  // namespace tovra::divergence
