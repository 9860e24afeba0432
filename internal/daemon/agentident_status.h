// The agent-identification status record: switches, send counters, the
// tracker's counters, every identified tree with its code identity, label,
// tier and hook activity, and the recent exclusions. The health record
// carries it under "agentident". Where the tracker is empty (this build) it
// holds the switches, the counters and empty lists; the operating system's
// privacy database is read only once a tree exists.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/daemon/agentident_wiring.h"
#include "internal/errors/error.h"

namespace tovra::daemon {

inline constexpr std::chrono::seconds kTCCCacheFor{60};
inline constexpr Sentinel kErrTCCMacOSOnly{"TCC is macOS-only"};

// One grant of the privacy database. client_type 0: a bundle identifier;
// 1: an executable path.
struct TCCGrant {
  std::string service;
  std::string client;
  int client_type = 0;
};

// The privacy database's grants, read at most once a minute (a failure is
// cached like a success).
class TCCCache {
 public:
  using Reader = std::function<Result<std::vector<TCCGrant>>()>;
  using Now = std::function<std::chrono::system_clock::time_point()>;
  explicit TCCCache(Reader read = nullptr, Now now = nullptr);
  std::pair<std::vector<TCCGrant>, std::optional<Error>> Get();

 private:
  std::mutex mu_;
  Reader read_;
  Now now_;
  std::optional<std::chrono::system_clock::time_point> at_;
  std::vector<TCCGrant> grants_;
  std::optional<Error> err_;
};

// Always fails here with "TCC is macOS-only".
Result<std::vector<TCCGrant>> ReadSystemTCCGrants();

// The sorted access words ("accessibility", "screen_recording") the grants
// give a process of this signing identifier and executable.
std::vector<std::string> UIAccessFor(const std::vector<TCCGrant>& grants, std::string_view signing_id,
                                     std::string_view exe);

// The status record as JSON; nothing without a state.
std::optional<std::string> IdentStatusSnapshot(AgentIdentState* state, TCCCache& tcc);

}  // namespace tovra::daemon
