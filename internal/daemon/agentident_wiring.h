// The daemon's side of agent identification: the one tracker over the live
// process source, fed model contacts by the network filter and hook frames by
// the hook listener; audit rows when a tree is adopted, first hooked or seen
// live; the "track_root" and "tier_update" bodies for the endpoint extension;
// the reaper and the track-root keepalive. Where no contact source exists
// (this build) the tracker stays empty and every hook frame ends "untracked".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentident/tracker.h"
#include "internal/audit/db.h"
#include "internal/cloud/daemon_config.h"
#include "internal/errors/error.h"
#include "internal/hookadmit/peer.h"
#include "internal/procidentity/registry.h"
#include "pkg/hookwire/event.h"

namespace tovra::daemon {

inline constexpr std::chrono::seconds kIdentReapEvery{60};
inline constexpr std::chrono::seconds kTrackRootKeepaliveEvery{450};
inline constexpr std::chrono::hours kIdentLiveEvery{1};
inline constexpr std::uint32_t kTrackRootTTLSec = 900;
inline constexpr std::size_t kIdentCacheMax = 4096;
inline constexpr Sentinel kErrNoESListener{"kernel-policy: no ES listener"};

// Whether a platform word is a known agent platform: a harness row of the
// agent kind. Empty and "unknown" are not.
bool KnownPlatformWord(std::string_view word);
// The word when known, else "unknown".
std::string IdentPlatformWord(std::string_view word);

// Per-pid code identities, keyed by the start time (or pid version) that was
// confirmed when they were cached, so a reused pid never answers stale.
class CodeIDCache {
 public:
  using Live = std::function<std::optional<agentident::CodeID>(std::int64_t pid)>;
  using StartOf = std::function<std::optional<std::int64_t>(std::int64_t pid)>;
  std::optional<agentident::CodeID> Get(std::int64_t pid, std::int64_t start_us, const Live& live,
                                        const StartOf& start_of);
  std::optional<agentident::CodeID> GetImage(std::int64_t pid, std::int64_t start_us, std::uint32_t pid_version,
                                             const Live& live, const StartOf& start_of);
  std::size_t Size() const;

 private:
  struct Entry {
    std::int64_t start_us = 0;
    agentident::CodeID id;
    bool ok = false;
  };
  void PutLocked(std::int64_t pid, Entry e);
  mutable std::mutex mu_;
  std::map<std::int64_t, Entry> entries_;
};

// At most one tree-live row per tree and trigger per interval.
class IdentLiveThrottle {
 public:
  bool Due(const agentident::TreeKey& tree, std::string_view trigger, agentident::TimePoint at,
           std::chrono::nanoseconds every);
  void Mark(const agentident::TreeKey& tree, std::string_view trigger, agentident::TimePoint at);

 private:
  using Key = std::tuple<std::int64_t, std::int64_t, std::string>;
  void MarkLocked(Key k, agentident::TimePoint at);
  std::mutex mu_;
  std::map<Key, agentident::TimePoint> last_;
};

// What the state reaches of the rest of the daemon; every member may be empty.
struct AgentIdentDeps {
  // The process identity registry (LookupOwn answers first).
  std::shared_ptr<const procidentity::Registry> registry;
  // The audit database rows go to (the hub's, else none).
  std::function<std::shared_ptr<audit::DB>()> audit_db;
  // The capability words the connected endpoint extension advertised.
  std::function<std::vector<std::string>()> extension_capabilities;
  // The endpoint-extension listener's SendControl; absent without a listener.
  std::function<Status(std::string_view body)> es_send_control;
  // The process layer's start time of a pid in Unix microseconds.
  std::function<std::optional<std::int64_t>(std::int64_t pid)> start_us;
  // The process source the tracker resolves roots over; the live source
  // (which knows pid 1 only on this build) when absent.
  std::shared_ptr<const agentident::ProcSource> source;
};

class AgentIdentState : public std::enable_shared_from_this<AgentIdentState> {
 public:
  // cfg may be null (switches off).
  static std::shared_ptr<AgentIdentState> Create(const cloud::DaemonConfig* cfg, AgentIdentDeps deps,
                                                 std::function<agentident::TimePoint()> clock = nullptr);

  agentident::Tracker& tracker() { return *tracker_; }

  std::atomic<bool> track_root{false};
  std::atomic<bool> exec_warden_auth{false};
  std::atomic<std::uint64_t> seq{0};
  std::atomic<std::uint64_t> track_root_sent{0};
  std::atomic<std::uint64_t> track_root_failed{0};
  std::atomic<std::uint64_t> track_root_no_cap{0};
  // Replaces the extension link when set (tests).
  std::function<Status(std::string_view body)> send;
  // The live code-identity lookup; answers not found on this build.
  CodeIDCache::Live live_code_id;
  // Zero: 450 s, 60 s and 1 h.
  std::chrono::nanoseconds keepalive_every{0}, reap_every{0}, live_every{0};
  // Whether an agent's hook is installed through machine-wide managed
  // settings; unset here (the managed-settings probes belong to hook
  // recording), so frames carry ManagedHook false.
  std::function<bool(std::string_view platform)> managed_hook;

  agentident::TimePoint Now() const;
  std::optional<agentident::CodeID> CodeIdentityOf(std::int64_t pid, std::int64_t start_us);

  // One network-filter flow.
  void ObserveFilterContact(std::int64_t pid, std::int32_t pid_version, std::string_view host, int port,
                            std::string_view source, agentident::TimePoint at);
  // The tracker's adoption callback.
  void OnIdentAdopt(const agentident::Adoption& a);
  void NoteIdentTreeLive(const agentident::TreeKey& tree, std::string_view platform, std::string_view tier,
                         std::string_view trigger, agentident::TimePoint at);

  // One served hook frame with its connection's peer snapshot; sets the
  // frame's hook_tiered. Never refuses the frame.
  void IdentPromoteFromHookPeer(hookwire::Event& evt, const hookadmit::HookPeer& peer);
  // The hook sender and the processes between it and the anchor, from the
  // peer snapshot; a zero Proc when the chain does not vouch for one.
  std::pair<agentident::Proc, std::vector<agentident::Proc>> HookSenderChain(std::int64_t anchor,
                                                                           const agentident::Proc& anchor_proc,
                                                                           const hookadmit::HookPeer& peer);

  bool ExtensionTracksRoots() const;
  Status IdentControlSend(std::string_view body);
  void SendTrackRoot(const agentident::Adoption& a);
  void RepushTrackRoots();

  // The two loops (loops[kIdentReaper] and loops[kTrackRootKeepalive]);
  // each runs until stop is requested.
  void IdentReaper(std::stop_token stop);
  void TrackRootKeepalive(std::stop_token stop);
  // One reaper tick; how many trees went.
  std::size_t ReapOnce();

  const AgentIdentDeps& deps() const { return deps_; }

 private:
  AgentIdentState(AgentIdentDeps deps, std::function<agentident::TimePoint()> clock);
  bool SendControlFrame(Result<std::string> body);
  void SendTierUpdate(std::int64_t root_pid, std::string_view tier);
  void WriteIdentRow(std::string_view type, Result<audit::Entry> row);

  AgentIdentDeps deps_;
  std::function<agentident::TimePoint()> clock_;
  CodeIDCache code_ids_;
  IdentLiveThrottle live_;
  std::unique_ptr<agentident::Tracker> tracker_;
};

}  // namespace tovra::daemon
