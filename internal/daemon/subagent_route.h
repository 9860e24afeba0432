// Subagents of an agent that runs them in its own process (Claude Code): each
// gets a child session of its own under the tracked parent, and its hook
// frames, the proxy's tool calls matched by tool-use id, and LLM requests
// that carry its tool results are routed to it. The router also remembers
// which processes and sessions hooks cover, so the proxy's own subagent
// detector can stand aside, and it holds ("parks") proxy tool calls that
// arrive before the hook frame that says whose they are.
//
// A child exists only under a tracked parent. Where the session tracker owns
// no sessions (this build) no frame has a sender and no pid a session: every
// subagent frame stays on its parent ("no_parent_session"), nothing is
// parked or re-routed, and only the marks and the detector's decision run.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/cloud/event.h"
#include "internal/daemon/daemon_parts.h"
#include "internal/daemon/park_timers.h"
#include "internal/hookadmit/anchors.h"
#include "internal/hooklistener/intent.h"
#include "pkg/hookwire/event.h"

namespace tovra::daemon {

using RouteTime = std::chrono::system_clock::time_point;

inline constexpr std::size_t kMaxSubagentChildren = 4096;
inline constexpr std::size_t kMaxToolUses = 65536;
inline constexpr std::size_t kMaxRouteMarks = 4096;
inline constexpr std::size_t kMaxAgentIDBinaries = 64;
inline constexpr std::chrono::hours kSessionMarkValid{6};
inline constexpr std::chrono::seconds kPIDMarkValid{30};
inline constexpr std::size_t kMaxHarnessAgentID = 64;
inline constexpr std::size_t kMaxToolUseID = 128;
inline constexpr std::size_t kMaxHarnessAgentLabel = 128;
inline constexpr std::chrono::seconds kParkWait{2};
inline constexpr std::size_t kParkMax = 1024;

// The parent's local session id, one zero byte, then an agent id or a
// tool-use id.
std::string RouterKey(std::string_view parent, std::string_view second);
// parent + "#agent:" + agent id.
std::string SubagentChildLocalID(std::string_view parent, std::string_view agent_id);
// Valid UTF-8 only (invalid bytes dropped), at most 128 bytes: a longer text
// is cut at a character boundary at or below 125 bytes and ends with "…".
std::string HarnessAgentLabel(std::string_view text);
// Whether a frame of this tool name mints a child: every tool frame and
// "agent:Lifecycle:SubagentStart"; not the narrative frames and known
// lifecycle events.
bool MintsChild(std::string_view tool_name);
// "Agent" or "Task".
bool IsSubagentDispatchTool(std::string_view tool_name);

// The proxy's observations as the event lanes hand them over.
struct ProxyToolCall {
  std::string event_id;  // the provider's tool-use id
  std::string tool_name;
  std::int64_t process_pid = 0;
  bool from_response = false;  // seen in a model response
};

struct DecodedLLMEvent {
  std::string kind;
  std::string tool_id;
};

struct ProxyLLMEvent {
  std::string direction;  // "request" or otherwise
  std::int64_t process_pid = 0;
  bool has_body = false;
  std::vector<std::string> tool_result_ids;
  std::vector<DecodedLLMEvent> decoded;
};

struct ClaudeCodeVersion {
  int major = 0, minor = 0, patch = 0;
  bool Known() const { return major != 0 || minor != 0 || patch != 0; }
  bool AtLeast(int ma, int mi, int pa) const {
    return std::tie(major, minor, patch) >= std::tie(ma, mi, pa);
  }
};

// A spawn from the proxy's traffic-based detector.
struct DetectorSpawn {
  std::int64_t process_pid = 0;
  std::string parent_session_id;
  std::string harness_agent_id;
  ClaudeCodeVersion claude_code;
};

// The spawn event of a child minted from a hook frame (local session ids).
struct SubagentSpawnRecord {
  std::optional<std::chrono::system_clock::time_point> timestamp;  // the frame's ts
  std::string parent_session_id;
  std::string child_session_id;
  int depth = 1;
  std::int64_t process_pid = 0;
  std::string agent_id, model;
  std::string harness_agent_id, harness_agent_type;
};

// One held proxy tool call.
struct ParkedToolCall {
  cloud::TovraEvent row;  // sent as it is except for its session id
  std::string tool;
  std::shared_ptr<ParkTimer> timer;
};

struct ReleasedToolCall {
  std::shared_ptr<ParkedToolCall> pc;
  std::string child;  // the child mapped to the key at release, or empty
};

enum class ParkOutcome { kRouted, kParentOwn, kParked, kFull, kClosed, kDuplicate };

// The router's state. One mutex guards all of it; while holding it an
// operation only reads the clock and counts drops.
class SubagentRouter {
 public:
  explicit SubagentRouter(std::function<RouteTime()> now = nullptr, std::shared_ptr<ParkTimers> timers = nullptr,
                          std::chrono::nanoseconds park_wait = kParkWait, std::size_t park_max = kParkMax);

  std::pair<std::string, bool> ChildFor(std::string_view parent, std::string_view agent_id);
  std::optional<std::string> ExistingChild(std::string_view parent, std::string_view agent_id);
  bool ClaimSpawn(std::string_view parent, std::string_view agent_id);
  // Notes a tool use a hook frame reported (with its child, when named) and
  // takes out the call parked under it, if any.
  std::optional<ReleasedToolCall> RecordHookToolUse(std::string_view parent, std::string_view tool_use_id,
                                                    std::string_view child);
  std::optional<std::string> ChildForToolUse(std::string_view parent, std::string_view tool_use_id);

  void MarkAgentAware(std::int64_t pid, std::string_view parent);
  void RefreshIfAgentAware(std::string_view parent);
  void MarkHookFrame(std::int64_t pid, std::string_view parent);
  bool HookIntegrated(std::int64_t pid, std::string_view session);
  void MarkAgentIDBinary(std::string_view path);
  bool AgentIDBinary(std::string_view path);
  bool HookAttributed(std::int64_t pid, std::string_view session);

  // The park (subagent_park.cc).
  std::pair<std::string, ParkOutcome> RouteOrPark(std::string_view parent, std::string_view tool_use_id,
                                                  const std::shared_ptr<ParkedToolCall>& call,
                                                  std::function<void()> expiry);
  std::optional<ReleasedToolCall> TakeParked(const std::string& key);
  std::optional<std::string> TakeParkedIfSame(const std::string& key, const ParkedToolCall* call);
  std::vector<ReleasedToolCall> CloseParked();
  std::size_t ParkedCount() const;
  RouteTime Now() const { return now_(); }

 private:
  struct Child {
    std::string local_id;
    bool spawned = false;
  };
  template <class K>
  using Marks = std::unordered_map<K, RouteTime>;
  template <class K>
  static void MarkIn(Marks<K>& m, const K& key, RouteTime t, std::size_t limit, const drops::Reason& reason);
  template <class K>
  static void EvictStalest(Marks<K>& m);
  void NoteToolUseLocked(const std::string& key, std::string_view child);
  void NoteHookToolUseLocked(const std::string& key);
  std::optional<ReleasedToolCall> TakeParkedLocked(const std::string& key);
  std::string MappedChildLocked(const std::string& key) const;

  mutable std::mutex mu_;
  std::unordered_map<std::string, Child> children_;
  std::deque<std::string> child_fifo_;
  std::unordered_map<std::string, std::string> tool_uses_;
  std::deque<std::string> tool_fifo_;
  Marks<std::string> hook_sessions_;
  Marks<std::int64_t> pending_pids_;
  Marks<std::string> hook_frame_sessions_;
  Marks<std::int64_t> hook_frame_pids_;
  Marks<std::string> agent_id_binaries_;
  std::unordered_set<std::string> hook_tool_uses_;
  std::deque<std::string> hook_tool_fifo_;
  std::unordered_map<std::string, std::shared_ptr<ParkedToolCall>> parked_;
  std::chrono::nanoseconds park_wait_;
  std::size_t park_max_;
  bool park_closed_ = false;
  std::function<RouteTime()> now_;
  std::shared_ptr<ParkTimers> timers_;
};

// What the daemon's routing reaches of the rest of the hub; every member may
// be empty.
struct SubagentRoutingDeps {
  // The local id of the tracked session that owns pid. Absent: no tracker.
  std::function<std::optional<std::string>(std::int64_t pid)> tracked_session_id;
  // The forwarder's Enqueue. Absent: no forwarder, rows are not sent.
  std::function<void(cloud::TovraEvent)> enqueue;
  // Offers a job to the tool-call telemetry queue without waiting; false
  // when the queue is full. Absent: no queue.
  std::function<bool(std::function<void()>)> offer_job;
  // The event lanes' spawn emission; absent until they exist.
  std::function<void(const SubagentSpawnRecord&, const hookadmit::TrackedSession& parent)> emit_subagent_spawn;
  // The executable of a pid; nothing in this build installs one.
  std::function<std::optional<std::string>(std::int64_t pid)> process_exe;
};

// The daemon's routing operations over one router, and the park's flush at
// shutdown (parts().subagents, teardown step "proxy-tool-call-park-flush").
class SubagentRouting final : public ParkedToolCalls, public std::enable_shared_from_this<SubagentRouting> {
 public:
  SubagentRouting(std::shared_ptr<SubagentRouter> router, SubagentRoutingDeps deps);

  SubagentRouter& router() { return *router_; }

  // The hook intake, for every frame it hands to recording. anchor_pid: the
  // frame's parent pid, 0 for an unconfirmed anchor or a container scope.
  void MarkHookSubagentSignal(std::int64_t anchor_pid, const std::optional<hookadmit::TrackedSession>& sender,
                              const hookwire::Event& frame);
  // Hook recording, for every frame it records: the session the frame is
  // recorded under.
  std::string HookSubagentSession(const std::string& cloud_session_id, const hooklistener::HookIntentEnvelope& env);
  void RecordHookFrameToolUse(std::string_view parent, std::string_view tool_use_id, std::string_view child);

  // The event lanes' proxy callbacks.
  std::optional<std::string> ProxyToolCallSubagentSession(const ProxyToolCall& call);
  std::optional<std::string> LLMSubagentSession(const ProxyLLMEvent& ev);
  bool DetectorSpawnSuperseded(const DetectorSpawn& spawn);
  void EnqueueProxyToolCall(const ProxyToolCall& call, cloud::TovraEvent row);
  void ReleaseParkedToolCallForResult(const ProxyToolCall& result);
  std::optional<std::string> ProxyToolCallParkParent(const ProxyToolCall& call);

  // The timer's door; the result's, the hook frame's and the flush's doors
  // share fileReleased.
  void ExpireParkedToolCall(const std::string& key, const std::shared_ptr<ParkedToolCall>& call);
  void FileReleasedToolCall(const ParkedToolCall& call, std::string_view child, const drops::Reason& reason,
                            bool through_queue);
  void FlushParked() override;

 private:
  void Send(cloud::TovraEvent row);
  std::optional<std::string> TrackedSessionID(std::int64_t pid) const;

  std::shared_ptr<SubagentRouter> router_;
  SubagentRoutingDeps deps_;
};

}  // namespace tovra::daemon
