// Harness-session aliases: which root session declared which of the agent's
// own session ids, by which process, and which ended sessions still carry
// them for the 30-minute judgement window.
#include <algorithm>

#include "internal/drops/drops.h"
#include "internal/textfmt/space.h"
#include "internal/unisession/drop_reasons.h"
#include "internal/unisession/tracker.h"

namespace tovra::unisession {

HarnessBinding Tracker::RecordHarnessSession(std::string_view id, std::int64_t pid) {
  return RecordHarness(id, pid, /*verified=*/true);
}

HarnessBinding Tracker::RecordUnverifiedHarnessSession(std::string_view id, std::int64_t pid) {
  return RecordHarness(id, pid, /*verified=*/false);
}

bool Tracker::RootHoldsLiveIDLocked(std::int64_t root, const std::string& id) const {
  auto it = harness_by_root_.find(root);
  if (it == harness_by_root_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const HarnessDecl& d) { return d.id == id && !d.orphaned; });
}

HarnessBinding Tracker::RecordHarness(std::string_view raw, std::int64_t pid, bool verified) {
  const std::string id(textfmt::TrimSpace(raw));
  if (id.empty()) return HarnessBinding::kEmpty;
  if (id.size() > kHarnessIDMaxBytes) return HarnessBinding::kIDTooLong;
  {
    std::shared_lock lock(mu_);
    const std::int64_t root = LiveRootLocked(pid);
    if (root == 0) return HarnessBinding::kUntracked;
    if (RootHoldsLiveIDLocked(root, id)) return HarnessBinding::kAlreadyBound;
  }
  std::unique_lock lock(mu_);
  const std::int64_t root = LiveRootLocked(pid);
  if (root == 0) return HarnessBinding::kUntracked;
  return verified ? RecordHarnessLocked(id, root, pid, false) : RecordHarnessLocked(id, root, root, true);
}

void Tracker::FixAgentSessionIDLocked(std::int64_t root) {
  Session* s = LiveLocked(root);
  if (s == nullptr) return;
  auto it = harness_by_root_.find(root);
  s->agent_session_id = it == harness_by_root_.end() || it->second.empty() ? "" : it->second.back().id;
}

void Tracker::UnlinkRootFromIDLocked(const std::string& id, std::int64_t root) {
  auto it = by_harness_id_.find(id);
  if (it == by_harness_id_.end()) return;
  std::erase(it->second, root);
  if (it->second.empty()) by_harness_id_.erase(it);
}

HarnessBinding Tracker::RecordHarnessLocked(const std::string& id, std::int64_t root, std::int64_t binder,
                                            bool orphaned) {
  if (id.size() > kHarnessIDMaxBytes) return HarnessBinding::kIDTooLong;
  if (auto filed = harness_binder_root_.find(binder); filed != harness_binder_root_.end() && filed->second != root) {
    MoveBinderLocked(binder, filed->second, root);
  }
  std::vector<HarnessDecl>& decls = harness_by_root_[root];
  auto found = std::find_if(decls.begin(), decls.end(), [&](const HarnessDecl& d) { return d.id == id; });
  if (found != decls.end()) {
    if (found->orphaned && !orphaned) {
      found->binder = binder;
      found->orphaned = false;
      harness_binder_root_[binder] = root;
    }
    return HarnessBinding::kAlreadyBound;
  }
  if (decls.size() >= kHarnessDeclsPerRoot && !EvictOrphanLocked(root)) {
    if (decls.empty()) harness_by_root_.erase(root);
    return HarnessBinding::kOverCap;
  }
  bool shared = false;
  if (auto it = by_harness_id_.find(id); it != by_harness_id_.end()) {
    std::vector<std::int64_t> kept;
    for (std::int64_t other : it->second) {
      if (other == root || by_root_.contains(other)) {
        kept.push_back(other);
        if (other != root) shared = true;
        continue;
      }
      if (auto od = harness_by_root_.find(other); od != harness_by_root_.end()) {
        std::erase_if(od->second, [&](const HarnessDecl& d) { return d.id == id; });
        if (od->second.empty()) harness_by_root_.erase(od);
      }
    }
    it->second = std::move(kept);
  }
  std::vector<std::int64_t>& roots = by_harness_id_[id];
  if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
  // The eviction above may have re-created the vector; take it again.
  std::vector<HarnessDecl>& list = harness_by_root_[root];
  list.push_back(HarnessDecl{id, binder, orphaned});
  harness_binder_root_[binder] = root;
  if (Session* s = LiveLocked(root)) s->agent_session_id = id;
  return shared ? HarnessBinding::kShared : HarnessBinding::kBound;
}

bool Tracker::EvictOrphanLocked(std::int64_t root) {
  auto it = harness_by_root_.find(root);
  if (it == harness_by_root_.end()) return false;
  auto orphan = std::find_if(it->second.begin(), it->second.end(), [](const HarnessDecl& d) { return d.orphaned; });
  if (orphan == it->second.end()) return false;
  const std::string id = orphan->id;
  it->second.erase(orphan);
  UnlinkRootFromIDLocked(id, root);
  FixAgentSessionIDLocked(root);
  drops::Record(DropReasons().orphan_evicted, "");
  return true;
}

void Tracker::FollowBinderLocked(std::int64_t binder) {
  auto filed = harness_binder_root_.find(binder);
  if (filed == harness_binder_root_.end()) return;
  const std::int64_t from = filed->second;
  const std::int64_t now_root = LiveRootLocked(binder);
  if (now_root == from) return;
  if (now_root != 0) {
    MoveBinderLocked(binder, from, now_root);
    return;
  }
  harness_binder_root_.erase(filed);
  if (!by_root_.contains(from)) return;
  auto decls = harness_by_root_.find(from);
  if (decls == harness_by_root_.end()) return;
  bool changed = false;
  for (HarnessDecl& d : decls->second) {
    if (d.binder != binder) continue;
    d.binder = from;
    d.orphaned = true;
    changed = true;
  }
  if (changed) harness_binder_root_[from] = from;
}

void Tracker::MoveBinderLocked(std::int64_t binder, std::int64_t from, std::int64_t to) {
  std::vector<std::string> moved;
  if (auto decls = harness_by_root_.find(from); decls != harness_by_root_.end()) {
    std::vector<HarnessDecl> rest;
    for (HarnessDecl& d : decls->second) {
      if (d.binder == binder) {
        moved.push_back(d.id);
      } else {
        rest.push_back(std::move(d));
      }
    }
    if (rest.empty()) {
      harness_by_root_.erase(decls);
    } else {
      decls->second = std::move(rest);
    }
  }
  harness_binder_root_.erase(binder);
  for (const std::string& id : moved) {
    UnlinkRootFromIDLocked(id, from);
    if (Session* s = LiveLocked(from); s != nullptr && s->agent_session_id == id) FixAgentSessionIDLocked(from);
  }
  for (const std::string& id : moved) {
    if (RecordHarnessLocked(id, to, binder, false) == HarnessBinding::kOverCap) {
      drops::Record(DropReasons().move_over_cap, "");
    }
  }
}

std::vector<std::string> Tracker::DropHarnessAliasesLocked(std::int64_t root) {
  std::vector<std::string> ids;
  auto decls = harness_by_root_.find(root);
  if (decls == harness_by_root_.end()) return ids;
  for (const HarnessDecl& d : decls->second) {
    if (auto b = harness_binder_root_.find(d.binder); b != harness_binder_root_.end() && b->second == root) {
      harness_binder_root_.erase(b);
    }
    ids.push_back(d.id);
    UnlinkRootFromIDLocked(d.id, root);
  }
  harness_by_root_.erase(decls);
  return ids;
}

HarnessClaim Tracker::JudgeHarnessClaim(std::string_view claimed_raw, std::int64_t root_pid,
                                        std::string_view local_id) {
  const std::string claimed(textfmt::TrimSpace(claimed_raw));
  if (claimed.empty()) return HarnessClaim::kUnknown;
  std::shared_lock lock(mu_);
  const TimePoint now = Now();
  auto fresh = [&](const EndedSession& e) { return now - e.ended_at <= kEndedRetention; };
  auto live = by_root_.find(root_pid);
  if (live != by_root_.end() && live->second.id == local_id) {
    if (auto decls = harness_by_root_.find(root_pid); decls != harness_by_root_.end()) {
      for (const HarnessDecl& d : decls->second) {
        if (d.id == claimed) return HarnessClaim::kSenders;
      }
    }
  } else if (auto e = ended_by_root_.find(root_pid);
             e != ended_by_root_.end() && e->second.session_id == local_id && fresh(e->second) &&
             std::find(e->second.harness_ids.begin(), e->second.harness_ids.end(), claimed) !=
                 e->second.harness_ids.end()) {
    return HarnessClaim::kSenders;
  }
  if (auto it = by_harness_id_.find(claimed); it != by_harness_id_.end()) {
    for (std::int64_t r : it->second) {
      if (by_root_.contains(r)) return HarnessClaim::kOthers;
    }
  }
  if (auto it = ended_by_harness_id_.find(claimed); it != ended_by_harness_id_.end()) {
    for (std::int64_t r : it->second) {
      auto e = ended_by_root_.find(r);
      if (e != ended_by_root_.end() && e->second.session_id != local_id && fresh(e->second)) {
        return HarnessClaim::kOthers;
      }
    }
  }
  return HarnessClaim::kUnknown;
}

std::optional<Session> Tracker::SessionByHarnessID(std::string_view raw) {
  const std::string id(textfmt::TrimSpace(raw));
  if (id.empty()) return std::nullopt;
  std::shared_lock lock(mu_);
  auto it = by_harness_id_.find(id);
  if (it == by_harness_id_.end()) return std::nullopt;
  for (auto r = it->second.rbegin(); r != it->second.rend(); ++r) {
    if (auto s = by_root_.find(*r); s != by_root_.end()) return DetachedCopy(s->second);
  }
  return std::nullopt;
}

std::optional<EndedSession> Tracker::EndedSessionByHarnessID(std::string_view raw) {
  const std::string id(textfmt::TrimSpace(raw));
  if (id.empty()) return std::nullopt;
  std::shared_lock lock(mu_);
  auto it = ended_by_harness_id_.find(id);
  if (it == ended_by_harness_id_.end()) return std::nullopt;
  const TimePoint now = Now();
  const EndedSession* best = nullptr;
  for (std::int64_t r : it->second) {
    auto e = ended_by_root_.find(r);
    if (e == ended_by_root_.end() || now - e->second.ended_at > kEndedRetention) continue;
    if (best == nullptr || e->second.ended_at > best->ended_at) best = &e->second;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace tovra::unisession
