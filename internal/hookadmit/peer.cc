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
// and start time are all the walk needs), or taken from the links remembered
// across connections. Held on the stack: a walk touches at most
// kMaxAncestorSteps + 2 pids, so the table never spills.
class ProcCache {
 public:
  explicit ProcCache(AncestorCache& links) : links_(links) {}

  // Takes a record read elsewhere as pid's read.
  void Seed(const platform::ProcessStat& st) {
    if (PidInRange(st.pid) && used_ == 0) entries_[used_++] = Entry{st.pid, true, st, false};
  }

  std::optional<std::int64_t> Parent(std::int64_t pid) {
    std::optional<std::int64_t> parent = VerifiedParent(pid);
    const Entry* child = Get(pid);
    if (parent || child == nullptr || !child->remembered) return parent;
    // A remembered link whose parent is not remembered alive: the parent may
    // have exited (and the child have another parent now) or its pid been
    // taken. The child is read again.
    links_.Forget(static_cast<int>(pid));
    Drop(pid);
    return VerifiedParent(pid);
  }

  std::optional<std::int64_t> Start(std::int64_t pid) {
    const Entry* e = Get(pid);
    if (e == nullptr || !e->ok) return std::nullopt;
    return StartMicrosOf(e->st);
  }

 private:
  struct Entry {
    std::int64_t pid = 0;
    bool ok = false;
    platform::ProcessStat st;
    bool remembered = false;  // from a link, not read in this snapshot
  };

  const Entry* Get(std::int64_t pid) {
    if (!PidInRange(pid)) return nullptr;
    for (std::size_t i = 0; i < used_; ++i) {
      if (entries_[i].pid == pid) return &entries_[i];
    }
    Entry& slot = used_ < entries_.size() ? entries_[used_++] : spill_;
    if (std::optional<AncestorCache::Link> link = links_.Find(static_cast<int>(pid))) {
      platform::ProcessStat st;
      st.pid = static_cast<int>(pid);
      st.ppid = link->ppid;
      st.start_ticks = link->start_ticks;
      slot = Entry{pid, true, st, true};
    } else {
      auto st = links_.Read(static_cast<int>(pid));
      slot = Entry{pid, st.has_value(), st ? *st : platform::ProcessStat{}, false};
    }
    return &slot;
  }

  std::optional<std::int64_t> VerifiedParent(std::int64_t pid) {
    const Entry* child = Get(pid);
    if (child == nullptr || !child->ok) return std::nullopt;
    // Init (and "no parent") cannot be a recycled pid; the walk ends there.
    if (child->st.ppid <= 1) return child->st.ppid;
    const bool child_remembered = child->remembered;
    const std::uint64_t child_start = child->st.start_ticks;
    const Entry* parent = Get(child->st.ppid);
    // A parent that started after the child is a recycled pid, not the creator.
    if (parent == nullptr || !parent->ok || parent->st.start_ticks > child_start) return std::nullopt;
    // A remembered parent link holds only while that parent lives, which
    // only the parent's own link (not a read of what now has its pid) shows.
    if (child_remembered && !parent->remembered) return std::nullopt;
    return parent->pid;
  }

  // Removes pid's entry so that the next Get reads it.
  void Drop(std::int64_t pid) {
    for (std::size_t i = 0; i < used_; ++i) {
      if (entries_[i].pid == pid) {
        entries_[i] = entries_[--used_];
        return;
      }
    }
  }

  AncestorCache& links_;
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
  return SnapshotHookPeerWith(AncestorCache::Shared(), pid, at_accept);
}

HookPeer SnapshotHookPeerWith(AncestorCache& links, std::int64_t pid, const platform::ProcessStat* at_accept) {
  ProcCache cache(links);
  if (at_accept != nullptr && at_accept->pid == pid) cache.Seed(*at_accept);
  return SnapshotHookPeerVia(
      pid, [&](std::int64_t q) { return cache.Parent(q); }, [&](std::int64_t q) { return cache.Start(q); });
}

std::optional<std::int64_t> AnchorParentPID(std::int64_t pid) {
  ProcCache cache(AncestorCache::Shared());
  return cache.Parent(pid);
}

std::optional<std::int64_t> HookProcStartMicros(std::int64_t pid) {
  ProcCache cache(AncestorCache::Shared());
  return cache.Start(pid);
}

std::string_view UnvouchedReason(const HookPeer& peer) {
  if (!peer.Resolved() || peer.tree_truncated) return kReasonPeerUnknown;
  return kReasonNotInPeerTree;
}

}  // namespace tovra::hookadmit
