// The hook coverage entry points: the two observations (a tool call seen on
// the wire by the forward proxy's tool-call lane, a hook frame admitted by
// the hook listener), the table of platforms whose coverage is judged, the
// periodic sweep, and the gap events turned into log lines and local audit
// rows ("HOOK_COVERAGE_GAP_OPENED" / "HOOK_COVERAGE_GAP_CLOSED").
//
// The matcher's lock is held only for the observation itself; the installed
// checks, logging and audit writing run after it is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/audit/builders.h"
#include "internal/audit/db.h"
#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/hookcoverage/health.h"
#include "internal/hookcoverage/matcher.h"
#include "pkg/hookwire/event.h"

namespace tovra::hookcoverage {

inline constexpr std::chrono::seconds kInstalledRecheck{60};
inline constexpr std::size_t kSafeToolMax = 128;  // code points

// One row of the platform table.
struct Platform {
  JudgesFn judges;
  // Whether the platform's hook is installed on this machine (may read files).
  std::function<bool()> installed;
};

// The forward proxy's tool-call event, as far as coverage reads it.
struct WireToolCall {
  std::string event_id;
  Time timestamp{};  // zero: unknown
  std::string tool_name;
  std::int64_t process_pid = 0;
  std::string platform;
  bool from_response = false;
};

// Where the gap rows go: one queued audit row per event.
class GapRowSink {
 public:
  virtual ~GapRowSink() = default;
  // Null when the local audit log is not open.
  virtual std::shared_ptr<audit::DB> AuditDB() = 0;
};

struct CoverageOptions {
  clock::Clock* clock = nullptr;  // null: the system clock
  // The platform table; empty: ClaudeCoveragePlatforms with no installed probe.
  std::map<std::string, Platform, std::less<>> platforms;
  // The platform of the tracked session owning a process, when one does.
  std::function<std::optional<std::string>(std::int64_t pid)> session_platform_of_pid;
  // Whether the harness table marks a platform as an editor host.
  std::function<bool(std::string_view platform)> is_editor_host;
  // CloudSessionUUID of a session name.
  std::function<std::string(std::string_view)> cloud_session_uuid;
  // The audit log the rows go to; empty or null: none.
  std::function<std::shared_ptr<audit::DB>()> audit_db;
};

class Coverage {
 public:
  explicit Coverage(CoverageOptions o);

  // A tool call first seen on the wire, under its resolved cloud session id.
  void ObserveWire(std::string_view session_key, const WireToolCall& ev);
  // An admitted hook frame; sender_session_id is the id of the tracked
  // session owning the frame's anchor process, when intake found one.
  void ObserveFrame(const std::optional<std::string>& sender_session_id, const hookwire::Event& frame);
  // Expiry and due judgements; every 2 s and once at shutdown.
  void Sweep();
  HookCoverageHealth Health() const;

  std::string WirePlatform(const WireToolCall& ev) const;
  void RefreshInstalled(Time now);
  bool Installed(std::string_view platform) const;
  void EmitEvents(const std::vector<GapEvent>& events);
  void WriteRow(const audit::HookCoverageEvent& row);

  Matcher& matcher() { return m_; }
  const std::vector<std::string>& platform_names() const { return names_; }

 private:
  CoverageOptions o_;
  std::vector<std::string> names_;
  mutable Matcher m_;
};

// Claude Code: the tools whose hook judges them and the hook matcher that
// onboarding writes for the tool hooks.
inline constexpr std::string_view kClaudeHookMatcher =
    "^(Bash|Write|Edit|MultiEdit|Read|NotebookEdit|WebFetch|Task|Grep|Glob|WebSearch|mcp__.*)$";
bool ClaudeHookCoverageJudges(std::string_view tool);

// What the installed check of Claude Code asks agent onboarding.
class ClaudeInstallProbe {
 public:
  virtual ~ClaudeInstallProbe() = default;
  // Whether the machine-wide managed-settings drop-in is delivered: present,
  // readable, with no missing environment keys, no missing hook events and
  // no foreign content.
  virtual bool ManagedDropInDelivered() = 0;
  // The hook coverage state of Claude Code in each user profile ("covered",
  // "partial", ...) by the profile's own settings, refreshed at most every
  // 60 s; asked only while the drop-in is not delivered.
  virtual std::vector<std::string> ProfileHookStates() = 0;
};

// True when the drop-in is delivered or any profile is "covered" or "partial".
bool ClaudeHookInstalled(bool drop_in_delivered, const std::vector<std::string>& profile_states);
// The check over a probe; false without one.
bool ClaudeHookInstalledOnHost(ClaudeInstallProbe* probe);

// The table with its one row ("claude-code"); probe may be null.
std::map<std::string, Platform, std::less<>> ClaudeCoveragePlatforms(std::shared_ptr<ClaudeInstallProbe> probe);

// Tool names made safe for one log line and cut to 128 code points.
std::vector<std::string> SafeTools(const std::vector<std::string>& tools);
std::string ToolsLabel(const std::vector<std::string>& tools);

}  // namespace tovra::hookcoverage
