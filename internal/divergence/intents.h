// Declared intents: what an agent declared a tool call would touch (its file
// paths and its shell command), kept for 120 seconds under the call's
// tool-use id so that actions observed afterwards can be compared with it.
// The registry holds at most 16384 declarations: past that the oldest
// recorded goes (counted); over 500 entries, entries older than 120 seconds
// are pruned in recording order.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/drops/reason.h"

namespace tovra::divergence {

class AttritionLedger;

struct DeclaredIntent {
  std::string ToolUseID;
  std::string SessionID;
  std::string AgentID;
  std::int64_t PID = 0;
  std::string ToolName;  // "Task" is stored as "Agent"
  std::vector<std::string> DeclaredPaths;
  std::string DeclaredCommand;
  std::chrono::system_clock::time_point Timestamp{};
};

inline constexpr auto kIntentRetention = std::chrono::seconds(120);
inline constexpr std::size_t kIntentPruneThreshold = 500;
inline constexpr std::size_t kIntentCap = 16384;

// "divergence_intents"/"evicted_at_cap" (loss), counted with the action
// "DECLARED_INTENT" for each declaration that gave way to a newer one.
const drops::Reason& IntentEvictedReason();

class IntentTracker {
 public:
  // clock and ledger must outlive the tracker; null: the system clock and
  // the process-wide ledger.
  explicit IntentTracker(clock::Clock* clock = nullptr, AttritionLedger* ledger = nullptr);

  void Record(DeclaredIntent intent);
  // A copy of the declaration under the id when it is younger than 120 s.
  std::optional<DeclaredIntent> Lookup(std::string_view tool_use_id) const;
  // Calls visit for each held declaration under the read lock until it
  // answers true; answers whether one did.
  bool AnyOf(const std::function<bool(const DeclaredIntent&)>& visit) const;
  std::size_t Size() const;
  std::uint64_t Evicted() const;

 private:
  struct Held {
    DeclaredIntent intent;
    std::uint64_t seq = 0;
  };
  struct Order {
    std::string id;
    std::uint64_t seq = 0;
  };
  // Whether the order entry still names the held declaration.
  bool Live(const Order& o) const;
  void PopStaleFront();

  clock::Clock* clock_;
  AttritionLedger* ledger_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Held> intents_;
  // Recording order; entries of replaced declarations are skipped.
  std::deque<Order> order_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t evicted_ = 0;
};

std::shared_ptr<IntentTracker> NewIntentTracker(clock::Clock* clock = nullptr, AttritionLedger* ledger = nullptr);

// The declared paths of a tool input JSON object: the members "path",
// "file_path", "file", "notebook_path" and "filename" in that order, each a
// non-empty string or the non-empty strings of a list of strings.
std::vector<std::string> ExtractDeclaredPaths(std::string_view tool_input);
// The "command" member when it is a string; else empty.
std::string ExtractDeclaredCommand(std::string_view tool_input);

}  // namespace tovra::divergence
