// The hook trust boundary: the processes that descend from a launch of one
// of the agents' configured hook commands. A hook launch becomes a root, a
// process executed by a member joins with the member's root, an exit leaves,
// and an agent's own root process is never inside. At most 8192 members;
// a full boundary refuses (counted) and evicts nothing. A missing boundary
// (nullptr) is accepted by every function below and holds nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/trust/command_set.h"

namespace tovra::trust {

inline constexpr std::size_t kBoundaryCap = 8192;

// JSON keys are the field names.
struct Stats {
  int64_t Members = 0;
  uint64_t Roots = 0;
  uint64_t Refused = 0;
};
// {"Members":…,"Roots":…,"Refused":…}
std::string StatsJSON(const Stats& s);

class Boundary {
 public:
  Boundary();

  void ObserveExec(const CommandSet* set, int64_t pid, int64_t ppid, std::string_view exe,
                   const std::vector<std::string>& argv, bool agent_root);
  void Forget(int64_t pid);
  bool Contains(int64_t pid) const;
  std::pair<int64_t, bool> Root(int64_t pid) const;
  Stats Snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<int64_t, int64_t> member_;
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> roots_{0};
};

std::shared_ptr<Boundary> NewBoundary();

void ObserveExec(Boundary* b, const CommandSet* set, int64_t pid, int64_t ppid, std::string_view exe,
                 const std::vector<std::string>& argv, bool agent_root);
void Forget(Boundary* b, int64_t pid);
bool Contains(const Boundary* b, int64_t pid);
std::pair<int64_t, bool> Root(const Boundary* b, int64_t pid);
Stats StatsOf(const Boundary* b);

}  // namespace tovra::trust
