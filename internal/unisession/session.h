// The records of the agent-session tracker: one Session per live agent root
// process, the candidates handed to Bootstrap, the summaries of recently
// ended sessions and the words the tracker answers with.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tovra::unisession {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::string_view kStateActive = "active";
inline constexpr std::string_view kStateDraining = "draining";
inline constexpr std::string_view kStateEnded = "ended";

inline constexpr std::string_view kSessionStart = "session_start";
inline constexpr std::string_view kSessionEnd = "session_end";
inline constexpr std::string_view kSessionResume = "session_resume";

// Every field of a session but its child set, so that copies handed out by
// the lookups are built without touching the set.
struct SessionFields {
  std::string id;  // local id, LocalSessionID(root pid, start µs); never changes
  std::int64_t root_pid = 0;
  std::string platform;
  std::string category;  // "cli", "electron", "extension_hosted", "browser_extension"
  std::string signing_id;
  std::string team_id;
  TimePoint started_at{};  // the creation time when the start was unknown
  std::uint64_t root_identity = 0;
  TimePoint last_event{};
  std::string state;  // kStateActive, kStateDraining or kStateEnded
  bool start_emitted = false;
  std::string session_name;
  std::string session_kind;
  std::string agent_session_id;  // the harness's own session id bound to this root
  std::string parent_session_id;  // local id of the spawning session (nested agent)
  std::int64_t parent_root_pid = 0;
  std::string spawned_by;
  std::map<std::string, std::string> identification_labels;
  std::string working_dir;
  std::string fingerprint;
  std::string convo_anchor;
  std::string agent_id;
  std::string model;
  std::string provider;
  std::int64_t action_count = 0;
  std::int64_t message_count = 0;
  std::int64_t tool_calls = 0;
  std::string last_prompt;  // never filled
  double avg_risk = 0;
  double max_risk = 0;
  std::int64_t high_risk_count = 0;
  std::int64_t blocked_count = 0;
  // The number of child pids; filled only in detached copies.
  std::int64_t child_count = 0;

  // The tracker's own bookkeeping.
  bool start_unknown = false;
  int work_dir_retries = 0;
  std::optional<TimePoint> last_resume_at;
  std::uint16_t resumed_fields = 0;
  int session_file_retries = 0;
};

struct Session : SessionFields {
  // Pids attributed to this root (never the root itself). Empty in copies
  // handed out by the lookups.
  std::unordered_set<std::int64_t> child_pids;
};

// A copy that shares nothing with s: child_pids empty, child_count set.
Session DetachedCopy(const Session& s);

// One agent root candidate for Bootstrap.
struct AgentInfo {
  std::int64_t pid = 0;
  std::int64_t ppid = 0;
  std::string platform;
  std::string binary_path;
  TimePoint started_at{};        // zero when unknown
  std::int64_t start_time_us = 0;  // 0 when unknown
  std::string team_id;
  std::string signing_id;
  std::map<std::string, std::string> identification_labels;
};

struct EndedSession {
  std::string session_id;
  std::string agent_id;
  std::string platform;
  TimePoint root_started_at{};
  TimePoint ended_at{};
  std::vector<std::string> harness_ids;
};

// How a pid was attributed.
enum class AttributionConfidence { kDirect, kChild, kWalked, kOrphan };
std::string_view ConfidenceWord(AttributionConfidence c);
// True for kDirect and kChild only.
bool TrustedForDivergence(AttributionConfidence c);

// Called under the tracker's write lock with the live session and one of
// kSessionStart, kSessionEnd, kSessionResume. It must not call the tracker
// and must not keep the reference.
using LifecycleCallback = std::function<void(const Session&, std::string_view word)>;

// Names the agent id of an operating-system user.
class AgentResolver {
 public:
  virtual ~AgentResolver() = default;
  virtual std::string ResolveByOSUser(std::string_view user_name) = 0;
};

// What a terminate order acts on.
struct TerminateTarget {
  std::string local_id;
  std::int64_t root_pid = 0;
  // Pids above 1, other than the root, still mapped to this root.
  std::vector<std::int64_t> child_pids;
  std::string platform;
  std::string signing_id;
  std::string state;
};

// Facts the forward proxy learned about the session of a client pid.
struct ProxyEnrichment {
  std::string working_dir;
  std::string model;
  std::string provider;
  std::string convo_anchor;
  std::string fingerprint;
  std::string agent_id;
  std::int64_t new_actions = 0;
  std::int64_t new_messages = 0;
  std::int64_t new_tool_calls = 0;
  std::string last_prompt;  // not recorded
  double risk_score = 0;
  bool blocked = false;
};

// The outcome of declaring a harness session id for a pid.
enum class HarnessBinding : std::uint8_t {
  kBound = 1,
  kAlreadyBound = 2,
  kShared = 3,
  kUntracked = 4,
  kEmpty = 5,
  kOverCap = 6,
  kIDTooLong = 7,
};
std::string_view BindingWord(HarnessBinding b);  // "unknown" for other values

// Whose a claimed harness session id is.
enum class HarnessClaim : std::uint8_t { kUnknown = 1, kSenders = 2, kOthers = 3 };
std::string_view ClaimWord(HarnessClaim c);  // "invalid" for other values

// The fields of an endpoint-security event the tracker reads.
struct ESEvent {
  std::string type;  // "exec", "fork", "exit", "write", "open", ...
  TimePoint timestamp{};
  std::int64_t pid = 0;
  std::int64_t ppid = 0;
  bool agent_matched = false;
  std::string signing_id;
  std::string team_id;
  std::string cwd;
  std::int64_t coalesced_writes = 0;
  std::int64_t elided_reads = 0;

  // The coalesced writes of a "write" or "exit" event, clamped to
  // 0 .. 12800000000; 0 for other events.
  std::int64_t CarriedWrites() const;
  // The elided reads of an "open" event, clamped to 0 .. 25600000000.
  std::int64_t CarriedReads() const;
};

}  // namespace tovra::unisession
