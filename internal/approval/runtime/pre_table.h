// The pre-phase calls that were held, refused for now or let through on a
// grant, by tool_use_id, so that the post phase of the same call can be
// reported to the broker (an agent that ran a held call anyway trips the
// breaker). Bounded: at the cap, entries older than ten minutes go first,
// then one arbitrary entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tovra::approval::runtime {

inline constexpr std::size_t kPreTableCap = 4096;
inline constexpr std::chrono::minutes kPreTableMaxAge{10};

struct PreEntry {
  std::int64_t anchor = 0;  // the vouched anchor pid, or 0
  std::int64_t uid = -1;    // the hook connection's peer user number
  std::string console_user, rule_id, policy_hash;
  std::chrono::system_clock::time_point at;
};

class PreTable {
 public:
  // An empty tool_use_id is not remembered.
  void Remember(std::string_view tool_use_id, PreEntry e);
  // The entry stays: a later post frame of the same id is observed again.
  std::optional<PreEntry> Find(std::string_view tool_use_id) const;
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, PreEntry> pre_;
};

// Whether a post frame proves the remembered call ran: a host-scoped frame
// whose connection vouches for the remembered anchor and has its uid.
bool PostVerified(const PreEntry& pre, std::string_view pid_scope, bool vouches_for_anchor, std::int64_t uid);

}  // namespace tovra::approval::runtime
