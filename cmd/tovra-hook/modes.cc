#include "cmd/tovra-hook/modes.h"

#include <sys/stat.h>

#include "cmd/tovra-hook/attachments.h"
#include "cmd/tovra-hook/cursor.h"
#include "cmd/tovra-hook/flags.h"
#include "cmd/tovra-hook/fleet.h"
#include "cmd/tovra-hook/proc_facts.h"
#include "cmd/tovra-hook/sanitize.h"
#include "cmd/tovra-hook/send.h"
#include "cmd/tovra-hook/unread_input.h"
#include "cmd/tovra-hook/verdict_output.h"
#include "internal/json/document.h"
#include "internal/textfmt/ascii.h"
#include "internal/textfmt/space.h"
#include "pkg/hookwire/bound.h"

namespace tovra::hook {

namespace {

bool Exists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

int RunFlagPath(const HookProcess& proc, const Flags& f) {
  StdinRead read = proc.io->ReadStdin(kStdinCap + 1, proc.policy.input_at);
  if (read.err) {
    proc.io->WriteErr(fmt::format("tovra-hook: read stdin: {}\n", *read.err));
    return 0;
  }
  if (read.expired) {
    // An input that never ended is answered by the unreachable policy, not
    // the daemon: an enforcing call is refused under deny, else let through
    // and recorded as unevaluated.
    proc.io->WriteErr(
        fmt::format("tovra-hook: read stdin: {}\n", InputDeadlineNote(proc.policy, read.bytes.size())));
    return ApplyVerdict(proc, UnreadInputVerdict(proc, f.enforce, f.platform));
  }
  DialEarly(proc, f.socket);
  auto [tool_input, notes] = FlagToolInput(read.bytes, read.expired);
  hookwire::Event e;
  e.version = "1";
  e.platform = f.platform;
  e.session_id = f.session_id;
  e.parent_pid = ParentPid();
  e.self_pid = SelfPid();
  e.ts = std::chrono::system_clock::now();
  e.tool_name = f.tool;
  e.tool_input = tool_input;
  e.truncated = notes;
  e.cwd = WorkingDir();
  e.home = OsUserHome();
  e.project_dir = f.project_dir;
  e.user = CurrentUser();
  e.decision = f.decision;
  e.block_reason = f.block_reason;
  e.pid_scope = proc.pid_scope;
  if (!e.tool_input.empty() && e.truncated.empty()) {
    auto [paths, command] = ExtractIntent(*proc.analysis, e.tool_name, e.tool_input, e.cwd, e.home);
    e.canonical_paths = std::move(paths);
    e.declared_command = std::move(command);
    e.inferred_paths = InferPathsForEvent(*proc.analysis, e.declared_command, e.tool_input, e.cwd, e.canonical_paths);
  }
  SendResult sent = Send(proc, f.socket, f.enforce, e);
  if (sent.err) ReportSendError(proc, "tovra-hook: send", *sent.err, sent.verdict);
  return ApplyVerdict(proc, sent.verdict);
}

// After an internal failure: a deny already received still refuses, and so
// does the deny policy; anything else ends quietly with 0.
int AfterInternalFailure(const HookProcess& proc, const Flags& f, bool claude_path) {
  std::optional<hookwire::Verdict> v;
  if (proc.state->received && proc.state->received->ShouldBlock()) {
    v = proc.state->received;
  } else if (proc.policy.deny && (f.cursor || claude_path || f.enforce)) {
    v = SidecarUnreachableVerdict("hook internal failure");
  }
  try {
    if (!v) {
      if (claude_path) proc.diag->Flush(*proc.io);
      return 0;
    }
    if (f.cursor) {
      ApplyCursorVerdict(proc, *v);
      return 0;
    }
    if (claude_path) {
      const int code = WriteHoldEmit(*proc.io, PlatformDeny(f.platform, *v), OriginalDeny(*v));
      proc.diag->Flush(*proc.io);
      return code;
    }
    PrintBlockNotice(*proc.io, *v);
    return 2;
  } catch (...) {
    return v ? 2 : 0;
  }
}

}  // namespace

std::string ResolvePIDScope(std::string_view flag) {
  const std::string s = textfmt::LowerASCII(textfmt::TrimSpace(flag));
  if (s == "host" || s == "container") return s;
  if (!Exists("/.dockerenv") && !Exists("/run/.containerenv")) return "host";
  return "container";
}

std::string ContainerSessionOverride(bool deny, std::string_view pid_scope_flag, std::string_view session_id) {
  if (deny && textfmt::LowerASCII(textfmt::TrimSpace(pid_scope_flag)) == "container") return std::string(textfmt::TrimSpace(session_id));
  return {};
}

std::pair<std::string, std::vector<std::string>> FlagToolInput(std::string_view bytes, bool expired) {
  if (bytes.size() > kStdinCap) {
    return {hookwire::DroppedToolInput(),
            {fmt::format("(stdin exceeded the {}-byte read cap and was cut; tool_input not examined)", kStdinCap)}};
  }
  // An input that had not ended by the deadline is no empty input: what
  // never arrived is marked as not examined.
  if (textfmt::TrimSpace(bytes).empty() && !expired) return {};
  if (json::Valid(bytes)) return {std::string(bytes), {}};
  return {hookwire::DroppedToolInput(), {"(stdin did not parse; tool_input not examined)"}};
}

int RunHook(std::span<const std::string> args, const HookDeps& deps) {
  const auto start = std::chrono::steady_clock::now();
  const auto start_wall = std::chrono::system_clock::now();
  Io& io = *deps.io;
  FlagParse parsed = ParseFlags(args);
  if (parsed.help) {
    io.WriteErr(Usage());
    return 0;
  }
  if (parsed.error) {
    io.WriteErr(*parsed.error + "\n" + Usage());
    return 2;
  }
  const Flags& f = parsed.flags;
  DiagBuffer diag;
  RunState state;
  HookProcess proc;
  proc.start = start;
  proc.start_wall = start_wall;
  proc.io = &io;
  proc.diag = &diag;
  proc.analysis = deps.analysis;
  proc.state = &state;
  proc.pid_scope = ResolvePIDScope(f.pid_scope);
  WarnFn warn;
  if (f.claude) {
    warn = [&diag](std::string text) { diag.Add(std::move(text)); };
  } else {
    warn = [&io](std::string text) { io.WriteErr("tovra-hook: " + text + "\n"); };
  }
  proc.policy = NewUnreachablePolicy(f.on_unreachable, f.deadline, f.cursor ? "cursor" : f.platform, start, warn);
  proc.container_session = ContainerSessionOverride(proc.policy.deny, f.pid_scope, f.session_id);

  const bool claude_path = !f.cursor && f.claude;
  try {
    if (f.cursor) return RunCursor(proc, f.socket);
    if (f.claude) {
      const ClaudePolicy policy = ClaudePolicyFor(f.platform);
      if (!policy.note.empty()) io.WriteErr(policy.note + "\n");
      const bool enforcing = f.enforce && policy.may_enforce;
      const HoldConfig hold = ClaudeHoldConfig(diag, f.platform, f.hold_budget, start);
      return RunClaude(proc, f.socket, f.platform, enforcing, hold, deps.claude);
    }
    if (!f.shape.empty()) {
      return RunShip(proc, ShipArgs{f.platform, f.shape, f.socket, f.pid_scope, f.enforce}) == 2 ? 2 : 0;
    }
    if (!f.tool.empty()) return RunFlagPath(proc, f);
    io.WriteErr("tovra-hook: --tool is required\n");
    return 0;
  } catch (...) {
    return AfterInternalFailure(proc, f, claude_path);
  }
}

}  // namespace tovra::hook
