#include "hooks/shared/manifest/envelope_names.h"

#include <algorithm>
#include <array>

namespace tovra::manifest {
namespace {

constexpr std::array<std::string_view, 84> kLifecycleNames = {
    "BeforeModel", "BeforeToolSelection", "ConfigChange", "CwdChanged", "Elicitation",
    "ElicitationResult", "ErrorOccurred", "FileChanged", "FinalStop", "InstructionsLoaded",
    "Interrupt", "Notification", "PostCompact", "PreCompact", "PreCompress", "SessionDelete",
    "SessionEnd", "SessionHeartbeat", "SessionStart", "Setup", "Stop", "StopFailure",
    "SubagentStart", "SubagentStop", "TaskCompleted", "TaskCreated", "TaskStarted",
    "TeammateIdle", "TodoCompleted", "TodoCreated", "TurnStarted", "Unknown",
    "UserPromptExpansion", "UserPromptQueued", "WorktreeCreate", "WorktreeRemove",
    "agent_loop_stopped", "api_request", "api_request_error", "gateway_platform_event",
    "hook_anomaly", "kanban_task_blocked", "kanban_task_claimed", "kanban_task_completed",
    "mode_change", "on_error", "on_kanban_dispatch_tick", "on_kanban_task_updated",
    "on_kanban_worker_exited", "on_kanban_worker_spawned", "on_kanban_worker_stale_claim",
    "on_room_member_activity", "on_session_end", "on_session_finalize", "on_session_reset",
    "on_session_start", "on_skill_lifecycle", "otel_event", "post_agent", "post_api_request",
    "post_approval_response", "post_auxiliary_call", "post_llm_call", "pre_api_request",
    "pre_approval_request", "pre_auxiliary_call", "pre_command", "pre_gateway_dispatch",
    "pre_transcription", "pre_verify", "sessionEnd", "sessionStart", "session_busy",
    "session_end", "session_error", "session_idle", "session_start", "stop",
    "subagent_complete", "subagent_spawn", "subagent_start", "subagent_stop", "turn_end",
    "waiting_for_user",
};

constexpr std::array<std::string_view, 3> kNarrativeNames = {
    "agent:UserPrompt", "agent:Thought", "agent:Response"};

constexpr std::string_view kLifecycle = "agent:Lifecycle";
constexpr std::string_view kLifecyclePrefix = "agent:Lifecycle:";

}  // namespace

Phase ParsePhase(std::string_view text) {
  if (text == "pre") return Phase::kPre;
  if (text == "post") return Phase::kPost;
  return Phase::kNone;
}

std::string_view PhaseString(Phase phase) {
  switch (phase) {
    case Phase::kPre:
      return "pre";
    case Phase::kPost:
      return "post";
    default:
      return "";
  }
}

bool ReservedNamespace(std::string_view tool_name) {
  const auto colon = tool_name.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view head = tool_name.substr(0, colon);
  return head == "agent" || head == "tool";
}

bool AcceptedByDaemon(std::string_view tool_name) {
  if (!ReservedNamespace(tool_name)) return true;
  if (std::ranges::find(kNarrativeNames, tool_name) != kNarrativeNames.end()) return true;
  if (tool_name == kLifecycle) return true;
  if (!tool_name.starts_with(kLifecyclePrefix)) return false;
  const std::string_view rest = tool_name.substr(kLifecyclePrefix.size());
  return std::ranges::find(kLifecycleNames, rest) != kLifecycleNames.end();
}

std::span<const std::string_view> LifecycleNames() { return kLifecycleNames; }

}  // namespace tovra::manifest
