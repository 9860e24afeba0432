// The peer of a hook connection as the daemon sees it at accept time: its
// process, the chain of processes it descends from, and their start times.
// Frame serving judges a frame's claimed anchor (the agent process that ran
// the hook) against this snapshot, never against the live process table, so
// that an anchor that exits and whose pid is reused later is noticed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "internal/hookadmit/ancestor_cache.h"
#include "internal/platform/process_stat.h"

namespace tovra::hookadmit {

// The peer credential: kCredSystem for root (the system account), kCredUserBase
// plus the logon session id for any other identified peer, kCredUnknown when
// the peer could not be identified.
inline constexpr std::int64_t kCredSystem = 0;
inline constexpr std::int64_t kCredUserBase = 0x100000;
inline constexpr std::int64_t kCredUnknown = -1;

// The longest parent walk: at most this many parent lookups, so a chain holds
// at most kMaxAncestorSteps + 1 pids.
inline constexpr int kMaxAncestorSteps = 32;

struct HookPeer {
  std::int64_t pid = -1;  // -1 when unknown
  // The pids of chain; absent when pid is unknown.
  std::optional<std::set<std::int64_t>> ancestors;
  // Start time (Unix microseconds) of each pid of ancestors whose start was
  // readable and non-zero.
  std::map<std::int64_t, std::int64_t> starts;
  // The peer pid, then its ancestors, nearest first.
  std::vector<std::int64_t> chain;
  // Per-pid version numbers; always empty on this build.
  std::map<std::int64_t, std::uint32_t> versions;
  std::int64_t uid = kCredUnknown;  // the credential
  bool uid_known = false;
  // The walk stopped before it reached a root (pid 0 or 1).
  bool tree_truncated = false;

  // pid above 0 and an ancestor set present.
  bool Resolved() const { return pid > 0 && ancestors.has_value(); }
  // uid when uid_known, else kCredUnknown.
  std::int64_t CredUID() const { return uid_known ? uid : kCredUnknown; }
  // The start time of pid, 0 when absent.
  std::int64_t StartOf(std::int64_t p) const;
  std::uint32_t VersionOf(std::int64_t p) const;
  HookPeer WithCred(std::int64_t cred) const;
};

// The parent of a pid, or nothing when it cannot be verified.
using ParentOfFn = std::function<std::optional<std::int64_t>(std::int64_t)>;
// The start time of a pid in Unix microseconds, or nothing.
using StartOfFn = std::function<std::optional<std::int64_t>(std::int64_t)>;

struct Walk {
  std::vector<std::int64_t> chain;
  bool complete = false;
};

// Walks parent links from pid: stops complete at a parent of 0 or 1, cut at
// an unverifiable or negative parent, at a loop, or after kMaxAncestorSteps
// lookups. A pid below 1 gives an empty, incomplete walk.
Walk AncestorWalk(std::int64_t pid, const ParentOfFn& parent_of);

// The snapshot of a peer pid (below 1: the unknown snapshot) with the facts
// supplied; the credential is not set.
HookPeer SnapshotHookPeerVia(std::int64_t pid, const ParentOfFn& parent_of, const StartOfFn& start_of);

// The snapshot from the live process table, reading each process of the
// chain once. at_accept, when given, is the peer's own record read at accept
// (pid's, by the caller's guarantee) and stands in for reading pid again.
HookPeer SnapshotHookPeer(std::int64_t pid, const platform::ProcessStat* at_accept = nullptr);
// The same over the links remembered in links (SnapshotHookPeer uses the
// shared ones).
HookPeer SnapshotHookPeerWith(AncestorCache& links, std::int64_t pid, const platform::ProcessStat* at_accept = nullptr);

// The verified creator of a pid: its parent while the parent still exists
// and started no later than the child; a parent of 0 is reported as 0.
std::optional<std::int64_t> AnchorParentPID(std::int64_t pid);

// The process's start time in Unix microseconds; nothing when unreadable.
std::optional<std::int64_t> HookProcStartMicros(std::int64_t pid);

// Why an anchor was not vouched for: "anchor_peer_unknown" when the snapshot
// is not resolved or its walk was cut, else "anchor_not_in_peer_tree".
inline constexpr std::string_view kReasonPeerUnknown = "anchor_peer_unknown";
inline constexpr std::string_view kReasonNotInPeerTree = "anchor_not_in_peer_tree";
inline constexpr std::string_view kReasonUnsupportedPlatform = "anchor_peer_unsupported_platform";
std::string_view UnvouchedReason(const HookPeer& peer);

}  // namespace tovra::hookadmit
