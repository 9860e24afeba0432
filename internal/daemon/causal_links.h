// Causal links between cloud events: the event id of the observation that
// caused an event, carried in its parent_action_id. Two small maps, each
// under its own reader-writer lock (never held together):
//   - request links: per session key, the latest LLM request's event id,
//     answered for 10 minutes;
//   - tool links: per process id, the latest tool call's event id, answered
//     for 5 minutes, written by the forward-proxy lane or, when the proxy has
//     not linked that process, by the hook lane.
// Both are bounded in entries and in key and event-id length, so a
// long-running daemon keeps a small footprint whatever agents send.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/clock/clock.h"

namespace tovra::daemon {

// Which lane wrote a tool link; request links carry kNone.
enum class CausalLane : std::uint8_t { kNone = 0, kProxy = 1, kHook = 2 };
// "proxy", "hook", or "unknown" for any other value.
std::string_view CausalLaneName(CausalLane lane);

inline constexpr auto kRequestLinkTTL = std::chrono::minutes(10);
inline constexpr auto kToolLinkTTL = std::chrono::minutes(5);
// The request map is pruned by age once it holds this many entries.
inline constexpr std::size_t kRequestPruneAt = 200;
// Past age pruning, the request map never holds more than this many entries:
// the oldest gives way.
inline constexpr std::size_t kRequestMaxEntries = 4096;
inline constexpr std::size_t kToolMaxEntries = 2048;
// Session keys and event ids longer than these are neither stored nor looked up.
inline constexpr std::size_t kMaxCausalKeyBytes = 256;
inline constexpr std::size_t kMaxCausalEventIDBytes = 128;

// The request-map key: the session id when not empty; else "pid:<pid>" for a
// positive process id; else empty (callers then neither write nor read).
std::string CausalSessionKey(std::string_view session_id, std::int64_t pid);

// The cloud session id for an event: the session that owns the process when
// session_by_pid knows one (it is asked only for a positive pid and may be
// empty when there is no tracker), else cloud_session_uuid of the session
// name when that is not empty, else the fallback unchanged.
std::string ResolveCloudSessionID(const std::function<std::optional<std::string>(std::int64_t)>& session_by_pid,
                                  const std::function<std::string(std::string_view)>& cloud_session_uuid,
                                  std::int64_t pid, std::string_view session_name, std::string_view fallback);

class CausalLinks {
 public:
  struct SetIfAbsentResult {
    bool stored = false;
    CausalLane existing = CausalLane::kNone;  // the lane of the link that blocked the write
    bool full = false;
  };

  // clock must outlive the links; System() when null.
  explicit CausalLinks(clock::Clock* clock = nullptr);
  CausalLinks(const CausalLinks&) = delete;
  CausalLinks& operator=(const CausalLinks&) = delete;

  // Writes the request link for key (replacing an earlier one). Empty or
  // over-long keys and event ids are ignored.
  void CausalSet(std::string_view key, std::string_view event_id);
  // The request link for key when it is at most 10 minutes old; else empty.
  std::string CausalGet(std::string_view key) const;

  // Writes the proxy-lane tool link for pid, evicting when the map is full.
  // Ignored for a pid of 0 or less, an empty or an over-long event id.
  void ToolCausalSet(std::int64_t pid, std::string_view event_id);
  // Writes a hook-lane tool link unless a proxy link younger than 5 minutes
  // exists; never evicts (full is set when there is no room).
  SetIfAbsentResult ToolCausalSetIfAbsent(std::int64_t pid, std::string_view event_id);
  // The tool link for pid, or for its trusted session root when pid has none.
  // root_of may be empty (no session tracker); it is called without a lock held.
  std::string ToolCausalGet(std::int64_t pid,
                            const std::function<std::optional<std::int64_t>(std::int64_t)>& root_of) const;
  // The tool link for exactly pid when it is at most 5 minutes old; else empty.
  std::string ToolCausalLookup(std::int64_t pid) const;

  std::size_t RequestLinkCount() const;
  std::size_t ToolLinkCount() const;

 private:
  struct Entry {
    std::string event_id;
    std::chrono::system_clock::time_point at;
    CausalLane lane = CausalLane::kNone;
  };
  std::chrono::system_clock::time_point Now() const;
  // Whether a link for pid may be written; tool_mu_ held for writing.
  bool ToolCausalMakeRoom(std::int64_t pid, std::chrono::system_clock::time_point now, bool evict);

  clock::Clock* clock_;
  mutable std::shared_mutex causal_mu_;
  std::optional<std::unordered_map<std::string, Entry>> request_ids_;
  mutable std::shared_mutex tool_mu_;
  std::optional<std::unordered_map<std::int64_t, Entry>> tool_by_pid_;
};

}  // namespace tovra::daemon
