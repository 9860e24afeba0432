// The system-extension registry's view of the two extensions, read from the
// platform's lister output and cached for five minutes. The lister is a
// macOS program that this build never runs: its output is empty, so every
// answer is false.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/clock/clock.h"

namespace tovra::eslistener {

inline constexpr std::string_view kNEBundleID = "com.tovra.agent.network-extension";
inline constexpr std::string_view kESBundleID = "com.tovra.agent.endpoint-security";

// The bracketed state of the first line naming id (followed by nothing, a
// tab, a space or "("), trimmed; none when no line qualifies.
std::optional<std::string> ParseSysextState(std::string_view output, std::string_view id);
bool SysextStateActivatedEnabled(std::string_view state);

class SysextReviveEvidence {
 public:
  // read produces the lister's output; each output is reused for ttl.
  SysextReviveEvidence(std::function<std::string()> read, clock::Clock& clock,
                       std::chrono::nanoseconds ttl = std::chrono::seconds(300));
  std::optional<std::string> ExtensionState(std::string_view id);
  bool ColdStartEvidenceNE();
  bool ColdStartEvidenceES();
  bool AwaitingUserApproval(std::string_view id);

 private:
  std::function<std::string()> read_;
  clock::Clock& clock_;
  const std::chrono::nanoseconds ttl_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> cached_at_;
  std::string cached_text_;
};

// The lister's output on this build: it is not run, so nothing.
std::string ReadSystemExtensionList();

}  // namespace tovra::eslistener
