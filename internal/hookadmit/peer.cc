#include "internal/hookadmit/peer.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <unordered_map>

#include "internal/platform/process.h"

namespace tovra::hookadmit {
namespace {

// Boot time in Unix microseconds, read once it could be read.
std::optional<std::int64_t> BootMicros() {
  static std::atomic<std::int64_t> cached{INT64_MIN};
  std::int64_t v = cached.load(std::memory_order_acquire);
  if (v != INT64_MIN) return v;
  auto boot = platform::ProcessStartTime(platform::ProcessInfo{});
  if (!boot) return std::nullopt;
  v = std::chrono::duration_cast<std::chrono::microseconds>(boot->time_since_epoch()).count();
  cached.store(v, std::memory_order_release);
  return v;
}

std::optional<std::int64_t> StartMicrosOf(const platform::ProcessInfo& info) {
  auto boot = BootMicros();
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (!boot || hz <= 0 || info.start_ticks == 0) return std::nullopt;
  const auto ticks = static_cast<std::int64_t>(info.start_ticks);
  const std::int64_t micros = *boot + ticks / hz * 1000000 + ticks % hz * 1000000 / hz;
  if (micros == 0) return std::nullopt;
  return micros;
}

bool PidInRange(std::int64_t pid) { return pid > 0 && pid <= INT_MAX; }

// Each process of one snapshot read once.
class ProcCache {
 public:
  const platform::ProcessInfo* Get(std::int64_t pid) {
    if (!PidInRange(pid)) return nullptr;
    auto it = seen_.find(pid);
    if (it == seen_.end()) {
      auto info = platform::ReadProcess(static_cast<int>(pid));
      it = seen_.emplace(pid, info ? std::optional(std::move(*info)) : std::nullopt).first;
    }
    return it->second ? &*it->second : nullptr;
  }

  std::optional<std::int64_t> Parent(std::int64_t pid) {
    const platform::ProcessInfo* child = Get(pid);
    if (child == nullptr) return std::nullopt;
    // Init (and "no parent") cannot be a recycled pid; the walk ends there.
    if (child->ppid <= 1) return child->ppid;
    const platform::ProcessInfo* parent = Get(child->ppid);
    // A parent that started after the child is a recycled pid, not the creator.
    if (parent == nullptr || parent->start_ticks > child->start_ticks) return std::nullopt;
    return parent->pid;
  }

  std::optional<std::int64_t> Start(std::int64_t pid) {
    const platform::ProcessInfo* info = Get(pid);
    if (info == nullptr) return std::nullopt;
    return StartMicrosOf(*info);
  }

 private:
  std::unordered_map<std::int64_t, std::optional<platform::ProcessInfo>> seen_;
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

HookPeer SnapshotHookPeer(std::int64_t pid) {
  ProcCache cache;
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
