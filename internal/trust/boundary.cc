#include "internal/trust/boundary.h"

#include <mutex>

#include <fmt/format.h>

namespace tovra::trust {

std::string StatsJSON(const Stats& s) {
  return fmt::format(R"({{"Members":{},"Roots":{},"Refused":{}}})", s.Members, s.Roots, s.Refused);
}

Boundary::Boundary() { member_.reserve(256); }

void Boundary::ObserveExec(const CommandSet* set, int64_t pid, int64_t ppid, std::string_view exe,
                           const std::vector<std::string>& argv, bool agent_root) {
  if (pid <= 0) return;
  if (agent_root) {
    std::unique_lock lock(mu_);
    member_.erase(pid);
    return;
  }
  // Asked before the lock is taken.
  const bool launch = trust::IsHookLaunch(set, exe, argv);
  std::unique_lock lock(mu_);
  if (launch) {
    if (member_.size() >= kBoundaryCap) {
      refused_.fetch_add(1);
      return;
    }
    member_[pid] = pid;
    roots_.fetch_add(1);
    return;
  }
  if (ppid <= 0) return;
  auto parent = member_.find(ppid);
  if (parent == member_.end()) return;
  if (member_.size() >= kBoundaryCap) {
    refused_.fetch_add(1);
    return;
  }
  member_.try_emplace(pid, parent->second);
}

void Boundary::Forget(int64_t pid) {
  if (pid <= 0) return;
  std::unique_lock lock(mu_);
  member_.erase(pid);
}

bool Boundary::Contains(int64_t pid) const {
  if (pid <= 0) return false;
  std::shared_lock lock(mu_);
  return member_.contains(pid);
}

std::pair<int64_t, bool> Boundary::Root(int64_t pid) const {
  if (pid <= 0) return {0, false};
  std::shared_lock lock(mu_);
  auto it = member_.find(pid);
  if (it == member_.end()) return {0, false};
  return {it->second, true};
}

Stats Boundary::Snapshot() const {
  Stats s;
  {
    std::shared_lock lock(mu_);
    s.Members = static_cast<int64_t>(member_.size());
  }
  s.Roots = roots_.load();
  s.Refused = refused_.load();
  return s;
}

std::shared_ptr<Boundary> NewBoundary() { return std::make_shared<Boundary>(); }

void ObserveExec(Boundary* b, const CommandSet* set, int64_t pid, int64_t ppid, std::string_view exe,
                 const std::vector<std::string>& argv, bool agent_root) {
  if (b != nullptr) b->ObserveExec(set, pid, ppid, exe, argv, agent_root);
}
void Forget(Boundary* b, int64_t pid) {
  if (b != nullptr) b->Forget(pid);
}
bool Contains(const Boundary* b, int64_t pid) { return b != nullptr && b->Contains(pid); }
std::pair<int64_t, bool> Root(const Boundary* b, int64_t pid) {
  return b != nullptr ? b->Root(pid) : std::pair<int64_t, bool>{0, false};
}
Stats StatsOf(const Boundary* b) { return b != nullptr ? b->Snapshot() : Stats{}; }

}  // namespace tovra::trust
