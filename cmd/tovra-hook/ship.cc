#include "cmd/tovra-hook/ship.h"

#include <exception>

#include "cmd/tovra-hook/attachments.h"
#include "cmd/tovra-hook/claude.h"
#include "cmd/tovra-hook/fleet.h"
#include "cmd/tovra-hook/proc_facts.h"
#include "cmd/tovra-hook/salvage.h"
#include "cmd/tovra-hook/send.h"
#include "cmd/tovra-hook/unread_input.h"
#include "cmd/tovra-hook/verdict_output.h"
#include "hooks/shared/envelope/deliver.h"
#include "hooks/shared/manifest/compiled.h"
#include "hooks/shared/shapes/shapes.h"
#include "internal/json/document.h"
#include "internal/paths/absolute.h"
#include "internal/paths/filepath.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/space.h"
#include "pkg/hookwire/bound.h"

namespace tovra::hook {

namespace {

void Log(const HookProcess& proc, std::string_view message) {
  proc.io->WriteErr("tovra-hook: " + std::string(message) + "\n");
}

std::string What(const std::exception_ptr& p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The entry's manifest alone, compiled in at build time from the same JSON
// (the registry's tests check each against its file and compile every
// version pattern): a hook run neither decodes a manifest nor carries a
// regular-expression engine.
Result<manifest::Manifest> ShipManifest(const ShipEntry& entry) {
  if (apps::CompiledManifest build = apps::CompiledFor(entry.app)) {
    auto m = build();
    if (!m) return Fail(Wrap(m.error(), "manifest registry"));
    return m;
  }
  return Fail(fmt::format("no manifest for app {} in the pinned tovra-hooks", textfmt::QuoteText(entry.app)));
}

verdict::Verdict ToKitVerdict(const hookwire::Verdict& v) {
  verdict::Verdict out;
  out.version = static_cast<int>(v.version);
  out.mode = v.mode;
  out.decision = v.decision;
  out.reasons = v.reasons;
  out.message = v.message;
  return out;
}

int RunShipChecked(const HookProcess& proc, const ShipArgs& args) {
  const std::string_view platform = args.platform;
  auto entry = LookupShipPlatform(platform);
  if (!entry) {
    Log(proc, fmt::format("unknown --platform {} for the ship path; abstaining", textfmt::QuoteText(platform)));
    return 0;
  }
  std::string_view shape = args.shape;
  if (auto earlier = EarlierShape(platform); earlier && shape == *earlier) {
    Log(proc, fmt::format("--shape {} for {} is the shape before {}; honouring it as {} (re-run `tovra onboard` to "
                          "rewrite the entry)",
                          textfmt::QuoteText(shape), platform, entry->shape, entry->shape));
    shape = entry->shape;
  }
  if (!AcceptedDenyContract(shape) || shape != entry->shape) {
    Log(proc, fmt::format("--shape {} is not {}'s deny contract ({}); abstaining", textfmt::QuoteText(shape), platform,
                          entry->shape));
    return 0;
  }
  const adapter::Adapter* agent = entry->adapter == nullptr ? nullptr : entry->adapter();
  if (agent == nullptr) {
    Log(proc, fmt::format("{} has no adapter in this build (dark); abstaining", platform));
    return 0;
  }
  auto m = ShipManifest(*entry);
  if (!m) {
    Log(proc, fmt::format("{}: {}; abstaining", platform, m.error()));
    return 0;
  }
  if (m->shape != entry->shape) {
    Log(proc, fmt::format("{}: manifest decision_shape {} disagrees with the fleet table ({}); abstaining", platform,
                          textfmt::QuoteText(m->shape), entry->shape));
    return 0;
  }
  if (m->daemon_platform != platform) {
    Log(proc, fmt::format("{}: manifest daemon_platform is {}; abstaining", platform,
                          textfmt::QuoteText(m->daemon_platform)));
    return 0;
  }
  const shapes::Emitter* emitter = shapes::For(entry->shape);
  if (emitter == nullptr) {
    Log(proc, fmt::format("{}: shape {} not implemented by the pinned tovra-hooks; abstaining", platform, entry->shape));
    return 0;
  }

  StdinRead read = proc.io->ReadStdin(kStdinCap + 1, proc.policy.input_at);
  if (read.err && read.bytes.empty()) {
    Log(proc, fmt::format("{} read stdin: {}", platform, *read.err));
    return 0;
  }
  if (read.expired) {
    Log(proc, fmt::format("{} read stdin: {}", platform, InputDeadlineNote(proc.policy, read.bytes.size())));
  } else {
    DialEarly(proc, args.socket);
  }
  const bool cut = read.bytes.size() > kStdinCap;
  if (cut) read.bytes.resize(kStdinCap);
  const std::string_view input = read.bytes;

  const adapter::OSEnv env = adapter::ProcessEnv();
  adapter::In in;
  in.raw = input;
  in.manifest = &*m;
  in.env = &env;
  in.anchor = identity::Resolve(args.pid_scope_flag, CurrentUser());
  in.now = std::chrono::system_clock::now();

  Result<adapter::Out> out = DecodeShip(*agent, in);
  const bool salvage = cut || (!textfmt::TrimSpace(input).empty() && !json::Valid(input));
  ShipSalvage rescued;
  if (salvage) {
    rescued = SalvageShipRaw(input, cut);
    // The rescued object is decoded even when the adapter made an envelope
    // of its own salvage: that envelope has lost the tool input members the
    // rescue kept, so the rescued reading wins whenever it yields one.
    if (rescued.rebuilt) {
      adapter::In again = in;
      again.raw = *rescued.rebuilt;
      if (auto retry = DecodeShip(*agent, again); retry && (!retry->events.empty() || !out)) {
        out = std::move(retry);
      }
    }
    if (rescued.tool_input_cut && (!out || out->events.empty())) out = ShipUnattributedOut(*m, in);
  }
  // An input that never ended and could not be read is a call whose tool
  // input was cut: it is answered by the unreachable policy below.
  if (read.expired && !json::Valid(input) && (!out || out->events.empty())) out = ShipUnattributedOut(*m, in);
  if (!out) {
    Log(proc, fmt::format("{} decode: {}", platform, out.error()));
    return 0;
  }
  if (out->events.empty()) return 0;

  const envelope::Phase phase = m->PhaseFor(out->raw_event);
  const bool carries = m->CarriesDecision(out->raw_event);
  hookwire::Verdict decision_verdict = hookwire::Allow();
  bool any_waited = false;
  std::string deferred;
  for (std::size_t k = 0; k < out->events.size(); ++k) {
    envelope::Event& env_event = out->events[k];
    envelope::Clamp(&env_event);
    if (!proc.container_session.empty()) env_event.session_id = proc.container_session;
    if (auto why = identity::Usable(in.anchor, env_event.session_id)) {
      Log(proc, fmt::format("{}: dropping event: {}", platform, *why));
      continue;
    }
    if (auto why = envelope::Deliverable(env_event)) {
      Log(proc, fmt::format("{}: dropping event: {}", platform, *why));
      continue;
    }
    hookwire::Event ev = EnvelopeToHookEvent(*proc.analysis, platform, phase, env_event);
    bool marked_cut = false;
    if (salvage) {
      if (rescued.tool_input_cut && ev.kind != "narrative") {
        ev.tool_input = MarkToolInputCut(ev.tool_input);
        marked_cut = true;
      }
      ev.truncated.push_back(rescued.note);
    }
    const bool waits = k == 0 && carries && (!env_event.args_unavailable || marked_cut) && args.enforce &&
                       ev.phase != "post" && ev.kind != "narrative";
    // An input that never ended is answered by the unreachable policy, not
    // the daemon.
    SendResult sent = read.expired ? SendResult{UnreadInputVerdict(proc, waits, platform), std::nullopt}
                                   : Send(proc, args.socket, waits, ev);
    if (sent.err) {
      const std::string line = fmt::format("{} send: {}", platform, *sent.err);
      if (waits && sent.verdict.ShouldBlock()) {
        deferred = line;
      } else {
        Log(proc, line);
      }
    }
    if (waits) {
      decision_verdict = sent.verdict;
      any_waited = true;
    }
  }
  if (!any_waited) return 0;

  shapes::Decision d = shapes::DecisionFor(phase, true, ToKitVerdict(decision_verdict));
  if (d.kind == shapes::Kind::kAsk) {
    // The ship path never prints an ask: no broker holds for these agents.
    decision_verdict = AskRefusalVerdict("broker did not hold", decision_verdict);
    d = shapes::DecisionFor(phase, true, ToKitVerdict(decision_verdict));
  }
  const shapes::Outcome o = EmitShip(*emitter, d.kind, d.reason);
  const bool enforced_deny = d.kind == shapes::Kind::kDeny && decision_verdict.ShouldBlock();
  int code = 0;
  if (o.exit_code == 2 && enforced_deny) {
    code = 2;
  } else if (o.exit_code != 0) {
    Log(proc, fmt::format("{}: emitter asked for exit {} without an enforcing deny; exiting 0", platform, o.exit_code));
  }
  if (enforced_deny) {
    if (!o.stdout_bytes.empty()) (void)proc.io->WriteOut(o.stdout_bytes);
  } else if (!o.stdout_bytes.empty()) {
    Log(proc, fmt::format("{}: emitter wrote stdout without an enforcing deny; suppressed", platform));
  }
  if (!o.stderr_bytes.empty()) proc.io->WriteErr(o.stderr_bytes);
  if (!deferred.empty()) Log(proc, deferred);
  return code;
}

}  // namespace

Result<adapter::Out> DecodeShip(const adapter::Adapter& a, const adapter::In& in) {
  try {
    return a.Decode(in);
  } catch (...) {
    return Fail("adapter panicked: " + What(std::current_exception()));
  }
}

shapes::Outcome EmitShip(const shapes::Emitter& e, shapes::Kind kind, std::string_view reason) {
  try {
    return shapes::Apply(e, kind, reason);
  } catch (...) {
    return {};
  }
}

hookwire::Event EnvelopeToHookEvent(const Analysis& analysis, std::string_view platform, envelope::Phase phase,
                                    const envelope::Event& env) {
  hookwire::Event e;
  e.version = env.version.empty() ? "1" : env.version;
  e.platform = std::string(platform);
  e.session_id = env.session_id;
  e.parent_pid = env.parent_pid;
  e.self_pid = env.self_pid;
  e.ts = env.ts;
  e.tool_name = env.tool_name;
  e.canonical_paths = env.canonical_paths;
  e.declared_command = env.declared_command;
  e.project_dir = env.project_dir;
  e.user = env.user;
  e.block_reason = env.block_reason;
  e.pid_scope = env.pid_scope;
  e.tool_use_id = env.tool_use_id;
  e.generation_id = env.generation_id;
  e.turn_index = env.turn_index;
  e.tool_output = env.tool_output;
  e.exit_code = env.exit_code;
  e.duration_ms = env.duration_ms;
  e.model = env.model;
  e.model_id = env.model_id;
  e.transcript_path = env.transcript_path;
  e.input_tokens = env.input_tokens;
  e.output_tokens = env.output_tokens;
  e.error_message = env.error_message;
  e.failure_type = env.failure_type;
  e.is_interrupt = env.is_interrupt;
  e.kind = env.kind;
  e.tool_input = envelope::ValidJSONOrNil(env.tool_input);
  e.edit_diff = envelope::ValidJSONOrNil(env.edit_diff);
  e.agent_text = CapNarrative(env.agent_text);
  e.user_prompt = CapNarrative(env.user_prompt);
  e.decision = env.decision.empty() ? "allow" : env.decision;
  e.phase = env.phase.empty() ? std::string(envelope::PhaseString(phase)) : env.phase;
  e.cwd = env.cwd.empty() ? WorkingDir() : env.cwd;
  if (e.project_dir.empty()) e.project_dir = e.cwd;
  e.home = OsUserHome();
  if (env.args_unavailable) {
    const std::string_view reason = textfmt::TrimSpace(env.args_unavailable_reason);
    e.truncated.push_back("(arguments unavailable: " + std::string(reason.empty() ? "unreadable" : reason) + ")");
  }
  if (!e.tool_input.empty() && e.canonical_paths.empty() && e.declared_command.empty()) {
    auto [paths, command] = ExtractIntent(analysis, e.tool_name, e.tool_input, e.cwd, e.home);
    e.canonical_paths = std::move(paths);
    e.declared_command = std::move(command);
  } else {
    // An adapter's paths were resolved without the call's folders: one it
    // left relative is made absolute here, as ExtractIntent does.
    for (std::string& p : e.canonical_paths) {
      if (!paths::IsAbs(p)) p = paths::MakeAbsolute(p, e.cwd, e.home);
    }
  }
  if (!e.tool_input.empty() || !e.declared_command.empty()) {
    e.inferred_paths = InferPathsForEvent(analysis, e.declared_command, e.tool_input, e.cwd, e.canonical_paths);
  }
  return e;
}

adapter::Out ShipUnattributedOut(const manifest::Manifest& m, const adapter::In& in) {
  adapter::Out out;
  int deciding = 0;
  for (const manifest::Event& ev : m.events) {
    if (ev.carry_decision && ev.phase == "pre") {
      if (++deciding == 1) out.raw_event = ev.name;
    }
  }
  if (deciding != 1) out.raw_event.clear();
  envelope::Event e = envelope::New(m.daemon_platform, in.anchor.parent_pid, in.anchor.self_pid, in.anchor.scope,
                                    in.now);
  e.user = in.anchor.user;
  e.tool_name = "Unidentified";
  e.kind = "tool";
  e.phase = "pre";
  e.tool_input = hookwire::DroppedToolInput();
  e.cwd = in.env != nullptr ? in.env->CWD() : std::string();
  out.events.push_back(std::move(e));
  return out;
}

int RunShip(const HookProcess& proc, const ShipArgs& args) {
  try {
    return RunShipChecked(proc, args);
  } catch (...) {
    try {
      Log(proc, fmt::format("{}: internal error, abstaining: {}", args.platform, What(std::current_exception())));
    } catch (...) {
    }
    return 0;
  }
}

}  // namespace tovra::hook
