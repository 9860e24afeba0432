// What one agent writer found and did, the protection lanes an agent's
// settings reach, and the lanes each agent is expected to reach.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovra::onboard {

struct LaneCoverage {
  // The agent exports OpenTelemetry to the local receiver.
  bool intent = false;
  // The agent's pre-tool hook runs the hook program.
  bool hook = false;
  // The agent trusts the interception CA.
  bool trust = false;
  // Registered hook events whose entries do not reach the hook program.
  std::vector<std::string> hook_events_missing;
  // The settings file's parse error; empty when it parsed.
  std::string unreadable;
  // The pre-tool entry can carry the verdict back (native writers).
  bool hook_enforceable = false;
  // The same for the Grok Build and ship-path writers.
  bool hook_verdict = false;
  std::string hook_rating;
  // Written entries the agent does not run yet (hooks it has not trusted).
  std::vector<std::string> hook_inert;
  // Why the hook lane's state cannot be determined.
  std::string hook_unknown;
  int hook_managed_events = 0;
  bool hook_user_owned = false;
  std::string hook_note;

  // Whether these lanes hold every lane set in expected.
  bool Covers(const LaneCoverage& expected) const;
};

struct OnboardResult {
  std::string harness;
  // The agent is installed for this home, by the writer's own rule.
  bool detected = false;
  // The writer wrote (or in dry-run would write) the settings file.
  bool changed = false;
  std::string path;
  // What the writer configures, or why it failed ("read error: ...",
  // "parse error: ...", "write error: ...").
  std::string note;
  bool failed = false;
  bool hook_binary_missing = false;
  // Non-empty when the writer writes nothing on this system: the reason.
  std::string unlit;
  LaneCoverage lanes;
};

// Whether the daemon can identify an OTLP sender on this system; where it
// cannot (the Windows answer, this build's), no writer sets up telemetry.
bool OTelLaneSupported();

// One registered hook event and its matcher (empty: none).
using HookRegistration = std::pair<std::string_view, std::string_view>;

// Claude Code's registered events, in order; the tool events carry the
// tool matcher.
const std::vector<HookRegistration>& ClaudeHookRegistrations();
std::vector<std::string> AllClaudeHookEventNames();
// Codex's registered events, in order.
const std::vector<HookRegistration>& CodexHookRegistrations();
std::vector<std::string> AllCodexHookEventNames();

inline constexpr std::string_view kClaudeToolMatcher =
    "^(Bash|Write|Edit|MultiEdit|Read|NotebookEdit|WebFetch|Task|Grep|Glob|WebSearch|mcp__.*)$";

// The lanes each native agent must reach, by harness key. The OTLP lane is
// masked out where the daemon cannot identify an OTLP sender (this build
// answers as the Windows build), so no row expects intent.
const std::map<std::string, LaneCoverage, std::less<>>& ExpectedLanes();
// Sets one row; only the program's start-up registration calls it, before
// any command reads the table.
void SetExpectedLanes(std::string_view harness, const LaneCoverage& lanes);

}  // namespace tovra::onboard
