#include "cmd/tovra-hook/claude.h"

#include <algorithm>
#include <cstdlib>

#include "cmd/tovra-hook/attachments.h"
#include "cmd/tovra-hook/fleet.h"
#include "cmd/tovra-hook/proc_facts.h"
#include "cmd/tovra-hook/salvage.h"
#include "cmd/tovra-hook/sanitize.h"
#include "cmd/tovra-hook/send.h"
#include "cmd/tovra-hook/unread_input.h"
#include "cmd/tovra-hook/verdict_output.h"
#include "internal/json/document.h"
#include "internal/json/fields.h"
#include "internal/paths/absolute.h"
#include "internal/platform/build.h"
#include "internal/textfmt/space.h"
#include "internal/textutil/cut.h"

namespace tovra::hook {

namespace {

std::string CapField(std::string_view text, std::string_view marker) {
  if (text.size() <= kFieldCap) return std::string(text);
  std::string out(text.substr(0, textutil::CutIndex(text, kFieldCap)));
  out.append(marker);
  return out;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

struct ClaudeEvent {
  std::string session_id, hook_event_name, cwd, tool_name, tool_input, tool_use_id, agent_id, agent_type,
      permission_mode, prompt_id, transcript_path, tool_response, prompt, last_assistant_message, error, source, model;
  bool is_interrupt = false;
  std::int64_t duration_ms = 0;
};

std::optional<ClaudeEvent> DecodeClaudeEvent(std::string_view input) {
  auto doc = json::Parse(input);
  if (!doc) return std::nullopt;
  ClaudeEvent e;
  json::Fields f("claudeEvent");
  f.String("session_id", &e.session_id)
      .String("hook_event_name", &e.hook_event_name)
      .String("cwd", &e.cwd)
      .String("tool_name", &e.tool_name)
      .Raw("tool_input", &e.tool_input)
      .String("tool_use_id", &e.tool_use_id)
      .String("agent_id", &e.agent_id)
      .String("agent_type", &e.agent_type)
      .String("permission_mode", &e.permission_mode)
      .String("prompt_id", &e.prompt_id)
      .String("transcript_path", &e.transcript_path)
      .Raw("tool_response", &e.tool_response)
      .String("prompt", &e.prompt)
      .String("last_assistant_message", &e.last_assistant_message)
      .String("error", &e.error)
      .String("source", &e.source)
      .Bool("is_interrupt", &e.is_interrupt)
      .Int("duration_ms", &e.duration_ms)
      .String("model", &e.model);
  if (!f.Decode(doc->Root())) return std::nullopt;
  return e;
}

bool WantsVerdict(bool enforcing, const hookwire::Event& e) {
  return enforcing && e.phase != "post" && e.kind != "narrative";
}

bool ShouldWaitOnHold(const hookwire::Event& e, const hookwire::Verdict& v) {
  return e.hold_budget_ms >= 1 && v.ShouldBlock() && hookwire::HoldValid(v.hold);
}

}  // namespace

std::string CapToolOutput(std::string_view text) { return CapField(text, kToolOutputMarker); }
std::string CapNarrative(std::string_view text) { return CapField(text, kNarrativeMarker); }

bool ClaudeNonToolEvent(std::string_view n) {
  return n == "Stop" || n == "SessionStart" || n == "SubagentStop" || n == "SubagentStart" || n == "UserPromptSubmit";
}

std::pair<std::vector<std::string>, std::string> ExtractIntent(const Analysis& analysis, std::string_view tool_name,
                                                               std::string_view tool_input, std::string_view cwd,
                                                               std::string_view home) {
  DeclaredIntent d = analysis.Declared(tool_name, tool_input);
  if (d.paths.empty()) return {{}, std::move(d.command)};
  const bool keep_all = DeclaresPathsByName(tool_name);
  std::vector<std::string> out;
  for (const std::string& p : d.paths) {
    std::string r = paths::MakeAbsolute(p, cwd, home);
    if (!keep_all && std::find(out.begin(), out.end(), r) != out.end()) continue;
    out.push_back(std::move(r));
  }
  return {std::move(out), std::move(d.command)};
}

std::optional<hookwire::Event> ClaudeToHookEvent(const HookProcess& proc, std::string_view input,
                                                 std::string_view platform, std::string_view pid_scope) {
  if (input.empty()) return std::nullopt;
  auto in = DecodeClaudeEvent(input);
  if (!in) return std::nullopt;
  if (textfmt::TrimSpace(in->tool_name).empty() && !ClaudeNonToolEvent(in->hook_event_name)) return std::nullopt;

  hookwire::Event e;
  e.version = "1";
  e.decision = "allow";
  e.phase = "pre";
  e.platform = platform.empty() ? "claude-code" : std::string(platform);
  std::string tool = in->tool_name;
  if (e.platform == "grok-build" && tool == "run_terminal_command") tool = "Bash";
  e.session_id = in->session_id;
  e.parent_pid = ParentPid();
  e.self_pid = SelfPid();
  e.ts = std::chrono::system_clock::now();
  e.tool_name = tool;
  e.cwd = in->cwd;
  e.home = OsUserHome();
  e.pid_scope = std::string(pid_scope);
  const std::string& name = in->hook_event_name;
  if (name == "PostToolUse") e.phase = "post";
  if (e.cwd.empty()) e.cwd = WorkingDir();
  const std::string project = Env("CLAUDE_PROJECT_DIR");
  e.project_dir = project.empty() ? e.cwd : project;
  if (e.session_id.empty()) e.session_id = Env("CLAUDE_CODE_SESSION_ID");
  e.user = CurrentUser();

  if (name == "PostToolUseFailure") {
    e.phase = "post";
    e.decision = "failed";
    e.error_message = in->error;
    e.is_interrupt = in->is_interrupt;
    e.failure_type = in->is_interrupt ? "interrupt" : "tool_error";
  } else if (name == "Stop") {
    e.tool_name = "agent:Response";
    e.kind = "narrative";
    e.phase = "post";
    e.agent_text = CapNarrative(in->last_assistant_message);
  } else if (name == "SessionStart" || name == "SubagentStart") {
    e.tool_name = "agent:Lifecycle:" + name;
    e.kind = "narrative";
    e.phase = "pre";
    if (name == "SessionStart" && !in->source.empty()) e.decision = in->source;
  } else if (name == "SubagentStop") {
    e.tool_name = "agent:Lifecycle:" + name;
    e.kind = "narrative";
    e.phase = "post";
    e.agent_text = CapNarrative(in->last_assistant_message);
  } else if (name == "UserPromptSubmit") {
    e.tool_name = "agent:UserPrompt";
    e.kind = "narrative";
    e.phase = "pre";
    e.user_prompt = CapNarrative(in->prompt);
  }

  if (!in->tool_input.empty() && json::Valid(in->tool_input)) {
    e.tool_input = in->tool_input;
    auto [paths, command] = ExtractIntent(*proc.analysis, tool, e.tool_input, e.cwd, e.home);
    e.canonical_paths = std::move(paths);
    e.declared_command = std::move(command);
    e.inferred_paths = InferPathsForEvent(*proc.analysis, e.declared_command, e.tool_input, e.cwd, e.canonical_paths);
  }
  e.tool_use_id = in->tool_use_id;
  e.harness_agent_id = in->agent_id;
  e.harness_agent_type = in->agent_type;
  e.permission_mode = in->permission_mode;
  e.generation_id = in->prompt_id;
  e.transcript_path = in->transcript_path;
  e.duration_ms = in->duration_ms;
  if (!in->model.empty()) e.model = in->model;
  if (!in->tool_response.empty() && json::Valid(in->tool_response)) {
    auto doc = json::Parse(in->tool_response);
    if (doc && doc->Root().IsString()) {
      e.tool_output = CapToolOutput(doc->Root().String());
    } else {
      e.tool_output = CapToolOutput(in->tool_response);
    }
  }
  return e;
}

std::string AskRefusalCause(std::string_view platform, const hookwire::Event& event, const hookwire::Verdict& v) {
  if (!ClaudePolicyFor(platform).may_hold) return "this agent cannot render an approval";
  if (hookwire::HoldValid(v.hold)) {
    return event.hold_budget_ms > 0 ? "broker held an ask, not a deny" : "this hook advertised no hold budget";
  }
  return "broker did not hold";
}

std::string ClaudeHookEventName(std::string_view input) {
  auto doc = json::Parse(input);
  if (!doc || !doc->Root().IsObject()) return {};
  auto v = doc->Root().FindExact("hook_event_name");
  if (!v || !v->IsString()) return {};
  return std::string(v->String());
}

ClaudeRunDeps DefaultClaudeRunDeps() {
  return ClaudeRunDeps{DefaultHoldAdvertiseEnv(std::string(platform::build().os)), DefaultHoldWaitDeps(),
                       WatchHoldSignals};
}

int RunClaude(const HookProcess& proc, std::string_view socket, std::string_view platform, bool enforcing,
              const HoldConfig& hold_config, const ClaudeRunDeps& deps) {
  StdinRead read = proc.io->ReadStdin(kStdinCap + 1, proc.policy.input_at);
  if (read.err) {
    proc.io->WriteErr(fmt::format("tovra-hook: claude read stdin: {}\n", *read.err));
    proc.diag->Flush(*proc.io);
    return 0;
  }
  if (read.expired) {
    proc.diag->Addf("claude read stdin: {}", InputDeadlineNote(proc.policy, read.bytes.size()));
  } else {
    DialEarly(proc, socket);
  }
  const bool cut = read.bytes.size() > kStdinCap;
  const std::string_view input = std::string_view(read.bytes).substr(0, std::min(read.bytes.size(), kStdinCap));

  std::optional<hookwire::Event> ev;
  ev = ClaudeToHookEvent(proc, input, platform, proc.pid_scope);
  if (!ev) ev = SalvageClaudeEvent(proc, input, cut, platform, proc.pid_scope);
  if (read.expired && (ev || !json::Valid(input))) {
    // An input that never ended is answered by the unreachable policy, not
    // the daemon: refused where the policy governs the call, else let
    // through and recorded as unevaluated. One that cannot be read is taken
    // as a call that waits; complete JSON that is no call is none.
    const bool waits = ev ? WantsVerdict(enforcing, *ev) : enforcing;
    const hookwire::Verdict v =
        UnreadInputVerdict(proc, waits, platform.empty() ? std::string_view("claude-code") : platform);
    if (int code = ApplyVerdict(proc, v); code != 0) return code;
    proc.diag->Flush(*proc.io);
    return 0;
  }
  if (!ev) {
    proc.diag->Flush(*proc.io);
    return 0;
  }
  hookwire::Event& event = *ev;
  const bool waits = WantsVerdict(enforcing, event);
  const std::string hook_event_name = ClaudeHookEventName(input);
  AdvertiseHoldBudget(*proc.diag, event, hook_event_name, enforcing, hold_config, deps.advertise);

  SendResult sent = Send(proc, socket, waits, event);
  if (sent.err) ReportSendError(proc, "tovra-hook: claude send", *sent.err, sent.verdict);
  if (!waits) {
    proc.diag->Flush(*proc.io);
    return 0;
  }
  const hookwire::Verdict& v = sent.verdict;
  if (ShouldWaitOnHold(event, v)) {
    auto inbox = NewHoldInbox();
    if (deps.watch_signals) deps.watch_signals(inbox);
    const int code = RunHold(proc, socket, hold_config, inbox, v, deps.hold);
    proc.diag->Flush(*proc.io);
    return code;
  }
  const std::string cause = AskRefusalCause(platform, event, v);
  AskRefusal ask = RefuseAsk(platform, cause, v);
  if (ask.refused) {
    const int code = WriteHoldEmit(*proc.io, ask.primary, ask.fallback);
    proc.diag->Flush(*proc.io);
    return code;
  }
  if (int code = ApplyVerdict(proc, v); code != 0) return code;
  proc.diag->Flush(*proc.io);
  return 0;
}

}  // namespace tovra::hook
