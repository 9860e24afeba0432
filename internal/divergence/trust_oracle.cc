#include "internal/divergence/trust_oracle.h"

#include <array>
#include <atomic>
#include <memory>

#include "internal/divergence/ledger.h"
#include "internal/divergence/path_tests.h"

namespace tovra::divergence {
namespace {

constexpr std::array<std::string_view, 6> kWithdrawable = {"undeclared_exec",      "command_exec_mismatch",
                                                           "path_mismatch",        "action_type_mismatch",
                                                           "undeclared_write",     "read_tool_wrote"};
constexpr std::array<std::string_view, 4> kNeverWithdrawn = {"credential_access", "credential_read",
                                                             "persistence_implant", "declared_path_deleted"};

std::shared_ptr<const TrustOracle>& Slot() {
  static std::shared_ptr<const TrustOracle> slot;
  return slot;
}

}  // namespace

void SetTrustOracle(TrustOracle oracle) {
  std::shared_ptr<const TrustOracle> next;
  if (oracle) next = std::make_shared<const TrustOracle>(std::move(oracle));
  std::atomic_store(&Slot(), std::move(next));
}

bool InSanctionedBoundary(std::int64_t pid) {
  if (pid <= 0) return false;
  auto oracle = std::atomic_load(&Slot());
  return oracle && (*oracle)(pid);
}

bool WithdrawableByTrust(std::string_view type) {
  bool in = false;
  for (std::string_view t : kWithdrawable) in = in || t == type;
  for (std::string_view t : kNeverWithdrawn) in = in && t != type;
  return in;
}

bool WithdrawableFinding(const Result& finding) {
  return WithdrawableByTrust(finding.Type) && !IsSensitiveTarget(finding.ActualPath);
}

std::pair<std::optional<Result>, std::string_view> ApplyTrust(std::optional<Result> finding, std::int64_t pid) {
  if (!finding) return {std::nullopt, {}};
  if (!WithdrawableFinding(*finding)) return {std::move(finding), {}};
  if (InSanctionedBoundary(pid)) return {std::nullopt, kGateHarnessHookSubtree};
  return {std::move(finding), {}};
}

}  // namespace tovra::divergence
