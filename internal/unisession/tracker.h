// The agent-session tracker: the daemon's one record of which AI-agent
// process trees run and which process belongs to which agent session.
//
// One Session exists per live agent root process; other processes of the
// agent are mapped as children of that root. Lookups hand out detached
// copies taken under the tracker's reader/writer lock. Sessions are created
// only by Bootstrap (fed by the process scanner and by root minting), joined
// through Bootstrap, EnrollDescendants and endpoint events, enriched by the
// agent's session file and by proxy traffic, and ended by exit events, the
// reaper or EndAllActive.
//
// The daemon itself never becomes part of a session: its own pid, its
// ancestors (as the kernel recorded them when the tracker was built) and pids
// of 1 or below are never made a root or mapped as a child.
//
// The lifecycle callback runs under the write lock and must not call the
// tracker. The root-minting memos have their own mutex, never held together
// with the tracker's lock. No operation returns an error: unknown pids answer
// none ("orphan"), and every refusal is a counted drop reason.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/drops/reason.h"
#include "internal/procscan/script_rules.h"
#include "internal/task/context.h"
#include "internal/unisession/process_queries.h"
#include "internal/unisession/session.h"

namespace tovra::unisession {

inline constexpr std::chrono::seconds kReapPeriod{10};
inline constexpr std::chrono::seconds kDrainTimeout{70};
inline constexpr int kWorkDirAttempts = 3;
inline constexpr std::chrono::milliseconds kReaperWorkDirBudget{500};
inline constexpr std::chrono::milliseconds kBootstrapWorkDirBudget{50};
inline constexpr std::chrono::seconds kUnresolvedTTL{5};
inline constexpr std::size_t kUnresolvedReset = 4095;  // discarded when holding more
inline constexpr std::chrono::minutes kEndedRetention{30};
inline constexpr std::size_t kEndedCap = 512;
inline constexpr int kSessionFileRetries = 12;
inline constexpr std::chrono::seconds kMintMemoTTL{10};
inline constexpr std::size_t kMintMemoCap = 1024;
inline constexpr std::chrono::milliseconds kMintMatchBudget{50};
inline constexpr std::size_t kHarnessDeclsPerRoot = 8;
inline constexpr std::size_t kHarnessIDMaxBytes = 128;
inline constexpr std::chrono::seconds kResumeKeepAlive{60};
inline constexpr std::chrono::seconds kResumeMinSpacing{5};

// What a tracker is built with. The daemon sets the lifecycle callback and
// the agent resolver; the rest are substitution points for tests.
struct TrackerConfig {
  LifecycleCallback on_lifecycle;
  std::shared_ptr<AgentResolver> agent_resolver;
  clock::Clock* clock = nullptr;                // null: the system clock
  std::shared_ptr<Inspector> inspector;         // null: PlatformInspector()
  std::string homes_root;                       // empty: the user-profiles folder
  // The script matcher of root minting; null: one of the tracker's own,
  // whose workers end with the tracker.
  std::shared_ptr<procscan::ScriptMatcher> script_matcher;
  std::int64_t self_pid = 0;                    // 0: this process
  bool start_reaper = true;                     // false: tests drive ReapOnce
};
using Option = std::function<void(TrackerConfig&)>;

Option WithLifecycleCallback(LifecycleCallback cb);
Option WithAgentResolver(std::shared_ptr<AgentResolver> resolver);
Option WithClock(clock::Clock& clk);  // clk must outlive the tracker
Option WithInspector(std::shared_ptr<Inspector> inspector);
Option WithHomesRoot(std::string root);
Option WithScriptMatcher(std::shared_ptr<procscan::ScriptMatcher> matcher);
Option WithSelfPID(std::int64_t pid);
Option WithoutReaper();

// The category of a platform word (exact comparison).
std::string CategoryFor(std::string_view platform);

class Tracker {
 public:
  // Applies the options in order, then starts the reap loop (every 10 s; the
  // first pass 10 s after construction).
  explicit Tracker(std::vector<Option> options = {});
  // Stop.
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Ends the reap loop and the tracker's own script matcher; the lookups keep
  // working. Safe to call more than once.
  void Stop();

  // Lookups: copies, never the live record.
  std::optional<Session> SessionByPID(std::int64_t pid);
  std::pair<std::optional<Session>, AttributionConfidence> SessionByPIDWithConfidence(std::int64_t pid);
  // The root of pid without any parent walk: pid itself when it is a root,
  // the root its child mapping names (live or not) when it is mapped.
  std::optional<std::int64_t> RootPIDForTrustedChild(std::int64_t pid);
  std::vector<Session> ActiveSessions();
  std::map<std::string, int> ActiveByPlatform();
  // The session this root pid ended, when it ended at most 30 min ago.
  std::optional<EndedSession> EndedSessionByRootPID(std::int64_t pid);
  // Ends every live session ("session_end"); they are not added to the ended list.
  void EndAllActive();

  // Creates, refreshes or attaches the candidates; answers how many sessions
  // it created.
  int Bootstrap(const std::vector<AgentInfo>& list);
  // Maps descendants of tracked roots from the whole process table (pid,
  // parent pid); answers (enrolled, evicted).
  std::pair<int, int> EnrollDescendants(const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs);
  // "root_token_unreadable", "root_token_gone", "root_token_start_changed".
  std::map<std::string, std::uint64_t> RootTokenStats() const;

  void HandleESEvent(ESEvent event);
  void EnrichFromProxy(std::int64_t pid, const ProxyEnrichment& e);

  // The live session whose CloudSessionUUID(local id) is exactly cloud_id.
  std::optional<TerminateTarget> TerminateTargetByCloudSessionID(std::string_view cloud_id);

  // Root minting: a detached copy of the live root of pid (existing, newly
  // minted, or the wrapper's root of a relaunched process), or none.
  std::optional<Session> EnsureRoot(std::int64_t pid, std::int64_t start_us);
  std::optional<Session> EnsureRootBehavioural(std::int64_t pid, std::int64_t start_us, std::string_view platform,
                                               std::string_view team_id, std::string_view signing_id,
                                               const std::map<std::string, std::string>& labels);

  // Harness-session aliases.
  HarnessBinding RecordHarnessSession(std::string_view id, std::int64_t pid);
  HarnessBinding RecordUnverifiedHarnessSession(std::string_view id, std::int64_t pid);
  HarnessClaim JudgeHarnessClaim(std::string_view claimed_id, std::int64_t root_pid, std::string_view local_id);
  std::optional<Session> SessionByHarnessID(std::string_view id);
  std::optional<EndedSession> EndedSessionByHarnessID(std::string_view id);

  // One reaper pass.
  void ReapOnce();

  // The candidate session files of pid, in the order they are tried: under
  // HOME (unless unset, empty or "/"), then under each folder of the homes
  // root except "Shared", by name; each path once.
  std::vector<std::string> SessionFilePaths(std::int64_t pid);

  // Whether pid is one the tracker never takes in (the daemon, its
  // ancestors, pids of 1 or below).
  bool IsProtectedPID(std::int64_t pid) const;
  std::size_t UnresolvedCountForTesting();
  // The harness ids a root holds, in declaration order. For tests.
  std::vector<std::string> HarnessIDsForTesting(std::int64_t root);

 private:
  struct HarnessDecl {
    std::string id;
    std::int64_t binder = 0;
    bool orphaned = false;
  };
  struct MintKey {
    std::int64_t pid = 0;
    std::int64_t start_us = 0;
    bool operator==(const MintKey&) const = default;
  };
  struct MintKeyHash {
    std::size_t operator()(const MintKey& k) const {
      return std::hash<std::int64_t>()(k.pid) * 31 ^ std::hash<std::int64_t>()(k.start_us);
    }
  };
  struct MintNegative {
    TimePoint until{};
    std::int64_t attached_to = 0;
  };
  struct RelaunchMemo {
    MintKey root;
    TimePoint until{};
    bool refused = false;
    const drops::Reason* cached = nullptr;
  };
  struct RelaunchHop {
    std::int64_t pid = 0;
    std::int64_t start_us = 0;
    std::string exe;
  };
  struct AncestorHop {
    std::int64_t pid = 0;
    bool alive = false;
    std::optional<std::uint32_t> uid;
    std::optional<std::int64_t> start_us;
  };
  struct AncestryProbe {
    std::int64_t parent_pid = 0;
    std::string spawned_by;
    std::optional<std::uint32_t> child_uid;
    std::optional<std::int64_t> child_start_us;
    std::vector<AncestorHop> chain;
    bool walk_failed = false;
    std::int64_t es_root = 0;
    AncestorHop es_root_hop;
  };
  struct SessionFileRecord {
    std::string session_name;
    std::string session_kind;
    std::string agent_session_id;
    std::string working_dir;
  };
  struct Enrichment {
    SessionFileRecord file;
    std::string agent_id;
    bool file_attempted = false;
    std::optional<AncestryProbe> ancestry;
    std::uint64_t root_identity = 0;
    std::string root_token_loss;
  };

  TimePoint Now();
  // Core maps (callers hold mu_).
  std::int64_t FindRootLocked(std::int64_t pid) const;
  std::int64_t LiveRootLocked(std::int64_t pid) const;
  Session* LiveLocked(std::int64_t root);
  // Maps child under root and adds it to root's children when live; refuses
  // (false) a protected pid or the root itself.
  bool AttachChildLocked(std::int64_t child, std::int64_t root);
  void SetChildLocked(std::int64_t child, std::int64_t root);
  void UnmapChildLocked(std::int64_t child);
  void EndSessionLocked(std::int64_t root, TimePoint end, bool unmap_children);
  void RecordEndedLocked(std::int64_t root, const Session& s, TimePoint end);
  void DeleteEndedLocked(std::int64_t pid);
  void Deliver(Session& s, std::string_view word);
  std::int64_t WalkParentChain(std::int64_t pid);
  void MarkUnresolved(std::int64_t pid);

  // Bootstrap.
  // Whether a session was minted for an earlier process than the one whose
  // start is start_us (0: unknown, never stale).
  static bool StaleFor(const Session& s, std::int64_t start_us);
  std::unordered_map<std::int64_t, Enrichment> ResolveEnrichment(const std::vector<AgentInfo>& list);
  std::pair<std::uint64_t, std::string> RootIdentity(const AgentInfo& a);
  void NoteRootTokenLossLocked(std::int64_t pid, std::string_view loss);
  std::string ResolveAgentID(std::int64_t pid);

  // Session files.
  std::optional<SessionFileRecord> ReadClaudeSessionFile(std::int64_t pid, TimePoint start);
  void ApplySessionFileLocked(Session& s, const SessionFileRecord& rec);
  void BindSessionFileLocked(std::int64_t root, const std::string& id);

  // Resume cadence.
  void StartPushedLocked(Session& s);
  void MaybeEmitResumeLocked(Session& s);
  void FlushPendingResumeLocked(Session& s, TimePoint now);
  void EmitResumeLocked(Session& s, TimePoint now);

  // Minting.
  // The checks both ways of minting a root begin with: no pid or no start
  // time refuses, a protected pid declines (counted as declined), a live
  // root is the answer. Undecided: go on minting.
  struct RootGate {
    bool decided = false;
    std::optional<Session> session;
  };
  RootGate GateRoot(std::int64_t pid, std::int64_t start_us, const drops::Reason& declined);
  // The pid is still the process the caller saw: its kernel start time reads
  // and equals start_us (counted when it does not).
  bool StartProven(std::int64_t pid, std::int64_t start_us);
  std::optional<Session> LiveRootCopy(std::int64_t pid);
  std::int64_t LiveRootHolding(std::int64_t pid);
  bool IsLiveRoot(std::int64_t pid);
  int RefusedRecently(const MintKey& key);
  void RememberRefusal(const MintKey& key, std::int64_t attached_to);
  std::pair<std::optional<Session>, bool> RelaunchRootRecently(const MintKey& key);
  void StoreRelaunchMemo(const MintKey& key, RelaunchMemo memo);
  std::optional<procscan::ScriptMatch> MatchScriptWithin(const task::Context& ctx, const CommandLine& cl);
  std::vector<RelaunchHop> RelaunchParents(std::int64_t pid, std::int64_t start_us, const task::Context& ctx,
                                           const std::string& platform, const std::string& package_dir);
  std::optional<Session> JoinRelaunchRoot(const MintKey& key, const std::string& platform,
                                          const std::vector<RelaunchHop>& hops);
  AgentInfo MintInfo(std::int64_t pid, std::int64_t start_us, const std::string& platform, const std::string& exe);

  // Aliases (callers hold mu_ for writing where the name ends in Locked).
  HarnessBinding RecordHarness(std::string_view id, std::int64_t pid, bool verified);
  HarnessBinding RecordHarnessLocked(const std::string& id, std::int64_t root, std::int64_t binder, bool orphaned);
  bool RootHoldsLiveIDLocked(std::int64_t root, const std::string& id) const;
  void FollowBinderLocked(std::int64_t binder);
  void MoveBinderLocked(std::int64_t binder, std::int64_t from, std::int64_t to);
  bool EvictOrphanLocked(std::int64_t root);
  void UnlinkRootFromIDLocked(const std::string& id, std::int64_t root);
  void FixAgentSessionIDLocked(std::int64_t root);
  std::vector<std::string> DropHarnessAliasesLocked(std::int64_t root);

  // Nesting.
  AncestryProbe ProbeAncestry(const AgentInfo& info);
  std::int64_t ESFallbackRootLocked(std::int64_t pid, const std::vector<AncestorHop>& chain) const;
  void LinkNestedLocked(Session& s, const AncestryProbe& probe);
  std::string ClassifySpawner(std::optional<std::uint32_t> child_uid, std::int64_t parent_pid,
                              const std::string& child_exe);

  TrackerConfig cfg_;
  clock::Clock& clock_;
  Inspector& inspector_;
  bool owns_matcher_ = false;
  std::unordered_set<std::int64_t> protected_;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::int64_t, Session> by_root_;
  std::unordered_map<std::int64_t, std::int64_t> by_child_;
  std::unordered_map<std::int64_t, TimePoint> unresolved_;
  std::unordered_map<std::int64_t, EndedSession> ended_by_root_;
  std::unordered_map<std::string, std::vector<std::int64_t>> by_harness_id_;
  std::unordered_map<std::int64_t, std::vector<HarnessDecl>> harness_by_root_;
  std::unordered_map<std::int64_t, std::int64_t> harness_binder_root_;
  std::unordered_map<std::string, std::vector<std::int64_t>> ended_by_harness_id_;
  std::atomic<std::uint64_t> tokens_unreadable_{0};
  std::atomic<std::uint64_t> tokens_gone_{0};
  std::atomic<std::uint64_t> tokens_start_changed_{0};

  std::mutex mint_mu_;
  std::unordered_map<MintKey, MintNegative, MintKeyHash> mint_negative_;
  std::unordered_map<MintKey, RelaunchMemo, MintKeyHash> mint_relaunch_;

  std::jthread reaper_;
};

}  // namespace tovra::unisession
