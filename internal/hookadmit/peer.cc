#include "internal/hookadmit/peer.h"

#include <unistd.h>

#include <array>
#include <climits>

#include "internal/platform/process_stat.h"

namespace tovra::hookadmit {
namespace {

std::optional<std::int64_t> StartMicrosOf(const platform::ProcessStat& st) {
  if (st.start_ticks == 0) return std::nullopt;
  const std::optional<std::int64_t> micros = platform::ProcessStartMicros(st);
  if (!micros || *micros == 0) return std::nullopt;
  return micros;
}

bool PidInRange(std::int64_t pid) { return pid > 0 && pid <= INT_MAX; }

// Each process of one snapshot read once, from its stat record alone (parent
// and start time are all the walk needs). Held on the stack: a walk touches
// at most kMaxAncestorSteps + 2 pids, so the table never spills.
class ProcCache {
 public:
  const platform::ProcessStat* Get(std::int64_t pid) {
    if (!PidInRange(pid)) return nullptr;
    for (std::size_t i = 0; i < used_; ++i) {
      if (entries_[i].pid == pid) return entries_[i].ok ? &entries_[i].st : nullptr;
    }
    auto st = platform::ReadProcessStat(static_cast<int>(pid));
    Entry& slot = used_ < entries_.size() ? entries_[used_++] : spill_;
    slot = Entry{pid, st.has_value(), st ? *st : platform::ProcessStat{}};
    return slot.ok ? &slot.st : nullptr;
  }

  // Takes a record read elsewhere as pid's read.
  void Seed(const platform::ProcessStat& st) {
    if (PidInRange(st.pid) && used_ == 0) entries_[used_++] = Entry{st.pid, true, st};
  }

  std::optional<std::int64_t> Parent(std::int64_t pid) {
    const platform::ProcessStat* child = Get(pid);
    if (child == nullptr) return std::nullopt;
    // Init (and "no parent") cannot be a recycled pid; the walk ends there.
    if (child->ppid <= 1) return child->ppid;
    const int ppid = child->ppid;
    const std::uint64_t child_start = child->start_ticks;
    const platform::ProcessStat* parent = Get(ppid);
    // A parent that started after the child is a recycled pid, not the creator.
    if (parent == nullptr || parent->start_ticks > child_start) return std::nullopt;
    return parent->pid;
  }

  std::optional<std::int64_t> Start(std::int64_t pid) {
    const platform::ProcessStat* st = Get(pid);
    if (st == nullptr) return std::nullopt;
    return StartMicrosOf(*st);
  }

 private:
  struct Entry {
    std::int64_t pid = 0;
    bool ok = false;
    platform::ProcessStat st;
  };
  std::array<Entry, kMaxAncestorSteps + 3> entries_{};
  std::size_t used_ = 0;
  Entry spill_;
};

}  // namespace

std::int64_t HookPeer::StartOf(std::int64_t p) const {
  auto it = starts.find(p);
  return it == starts.end() ? 0 : it->second;
}

std::uint32_t HookPeer::VersionOf(std::int64_t p) const {
  auto it = versions.find(p);
  return it == versions.end() ? 0 : it->second;
}

HookPeer HookPeer::WithCred(std::int64_t cred) const {
  HookPeer out = *this;
  out.uid = cred;
  out.uid_known = true;
  return out;
}

Walk AncestorWalk(std::int64_t pid, const ParentOfFn& parent_of) {
  Walk w;
  if (pid < 1) return w;
  w.chain.push_back(pid);
  std::set<std::int64_t> seen{pid};
  std::int64_t cur = pid;
  for (int step = 0; step < kMaxAncestorSteps; ++step) {
    std::optional<std::int64_t> parent = parent_of(cur);
    if (!parent || *parent < 0) return w;
    if (*parent == 0 || *parent == 1) {
      w.complete = true;
      return w;
    }
    if (!seen.insert(*parent).second) return w;
    w.chain.push_back(*parent);
    cur = *parent;
  }
  return w;
}

HookPeer SnapshotHookPeerVia(std::int64_t pid, const ParentOfFn& parent_of, const StartOfFn& start_of) {
  HookPeer p;
  if (pid < 1) return p;
  p.pid = pid;
  Walk w = AncestorWalk(pid, parent_of);
  p.ancestors.emplace(w.chain.begin(), w.chain.end());
  for (std::int64_t a : *p.ancestors) {
    std::optional<std::int64_t> s = start_of(a);
    if (s && *s != 0) p.starts[a] = *s;
  }
  p.chain = std::move(w.chain);
  p.tree_truncated = !w.complete;
  return p;
}

HookPeer SnapshotHookPeer(std::int64_t pid, const platform::ProcessStat* at_accept) {
  ProcCache cache;
  if (at_accept != nullptr && at_accept->pid == pid) cache.Seed(*at_accept);
  return SnapshotHookPeerVia(
      pid, [&](std::int64_t q) { return cache.Parent(q); }, [&](std::int64_t q) { return cache.Start(q); });
}

std::optional<std::int64_t> AnchorParentPID(std::int64_t pid) {
  ProcCache cache;
  return cache.Parent(pid);
}

std::optional<std::int64_t> HookProcStartMicros(std::int64_t pid) {
  ProcCache cache;
  return cache.Start(pid);
}

std::string_view UnvouchedReason(const HookPeer& peer) {
  if (!peer.Resolved() || peer.tree_truncated) return kReasonPeerUnknown;
  return kReasonNotInPeerTree;
}

}  // namespace tovra::hookadmit
