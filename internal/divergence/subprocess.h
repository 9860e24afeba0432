// The undeclared-subprocess detector: a network connect or a secret-bearing
// file read by a descendant of an agent (not the agent's own process) that no
// recent declared intent of the same session could have caused.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/divergence/intents.h"
#include "internal/divergence/result.h"
#include "internal/divergence/taint.h"
#include "internal/drops/reason.h"

namespace tovra::divergence {

// Found means the process is a known descendant of an agent root.
using AncestryResolver = std::function<std::pair<std::int64_t, bool>(std::int64_t pid)>;

// "subproc_scope"/"not_a_descendant" and "subproc_scope"/"no_ancestry_resolver".
const drops::Reason& NotADescendantReason();
const drops::Reason& NoAncestryResolverReason();

inline constexpr auto kSubprocessEarlySlack = std::chrono::seconds(5);
inline constexpr auto kSubprocessDefaultWindow = std::chrono::seconds(900);

class SubprocessDetector {
 public:
  explicit SubprocessDetector(std::shared_ptr<const IntentTracker> intents);

  void SetAncestry(AncestryResolver ancestry);
  // None installs the provider-host default.
  void SetAllowlist(HostTest allow);
  void SetUnverifiedSuppressionObserver(HostObserver observer);

  std::optional<Result> CheckNet(std::string_view session_id, std::int64_t pid, std::string_view host,
                                 std::chrono::system_clock::time_point at, NameProvenance provenance);
  std::optional<Result> CheckFileRead(std::string_view session_id, std::int64_t pid, std::string_view path,
                                      std::chrono::system_clock::time_point at);

 private:
  bool IsDescendant(std::int64_t pid, std::string_view action);
  bool Covered(std::string_view session_id, std::chrono::system_clock::time_point at,
               bool (*covers)(const ToolEffect&)) const;

  std::shared_ptr<const IntentTracker> intents_;
  AncestryResolver ancestry_;
  HostTest allow_host_;
  HostObserver on_unverified_;
};

bool CoversNet(const ToolEffect& effect);
bool CoversFile(const ToolEffect& effect);

}  // namespace tovra::divergence
