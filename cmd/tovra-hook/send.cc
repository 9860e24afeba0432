#include "cmd/tovra-hook/send.h"

#include "cmd/tovra-hook/attachments.h"
#include "cmd/tovra-hook/frame_budget.h"
#include "pkg/hookwire/frame.h"

namespace tovra::hook {

namespace {

using Clock = std::chrono::steady_clock;

SendOutcome Failed(std::string_view reason, const Error& err) {
  SendOutcome o;
  o.spool_reason = std::string(reason);
  o.reported = err;
  o.cause = err;
  return o;
}

}  // namespace

bool Understood(const hookwire::Verdict& v) {
  return v.version == 1 && (v.mode == hookwire::kModeShadow || v.mode == hookwire::kModeEnforce) &&
         (v.decision == hookwire::kDecisionAllow || v.decision == hookwire::kDecisionDeny ||
          v.decision == hookwire::kDecisionAsk);
}

hookwire::Verdict SidecarUnreachableVerdict(std::string_view cause) {
  hookwire::Verdict v;
  v.version = 1;
  v.mode = std::string(hookwire::kModeEnforce);
  v.decision = std::string(hookwire::kDecisionDeny);
  v.reasons = {"sidecar_unreachable"};
  v.message = fmt::format(
      "Tovra sidecar unreachable: {}. This workload refuses tool calls Tovra cannot evaluate; nothing was executed.",
      cause);
  return v;
}

Result<std::unique_ptr<hookpipe::Conn>> DialHook(std::string_view socket, std::chrono::nanoseconds timeout) {
  // hookpipe maps a pipe address to its socket and dials any other address
  // as a Unix socket path, both within the timeout.
  return hookpipe::Dial(socket, timeout);
}

void DialEarly(const HookProcess& proc, std::string_view socket) {
  if (proc.state == nullptr || !proc.state->early_socket.empty()) return;
  // Whether the call waits is not known yet: a self-deadline that has passed
  // already refuses any waiting call it governs, so nothing is dialled.
  if (proc.policy.Governs(/*waits=*/true) && proc.policy.at <= Clock::now()) return;
  proc.state->early_socket = std::string(socket);
  if (auto c = DialHook(socket, std::chrono::nanoseconds::zero())) proc.state->early = std::move(*c);
}

SendOutcome SendFrame(const HookProcess& proc, std::string_view socket, bool waits, hookwire::Event& event) {
  const bool self_deadline = proc.policy.Governs(waits);
  // The connection made when the payload was read, else one attempt to
  // connect before the frame is built, so that the daemon accepts and reads
  // this process's chain (which needs no frame) while the command is
  // analysed here. Any failure is left to the dial below, which decides as
  // it always has.
  std::unique_ptr<hookpipe::Conn> early;
  bool tried = false;
  if (proc.state != nullptr && !proc.state->early_socket.empty() && proc.state->early_socket == socket) {
    // Taken once, whether or not that attempt connected.
    early = std::move(proc.state->early);
    proc.state->early_socket.clear();
    tried = true;
  }
  if (!tried && (!self_deadline || proc.policy.at > Clock::now())) {
    if (auto c = DialHook(socket, std::chrono::nanoseconds::zero())) early = std::move(*c);
  }
  AttachCommandWords(*proc.analysis, event, socket);
  AttachResolvedPrograms(*proc.analysis, event);
  auto frame = EncodeWithinFrame(event);
  if (!frame) return Failed("refused_frame", frame.error());

  std::chrono::nanoseconds dial_timeout = kDialTimeout;
  if (self_deadline) {
    dial_timeout = proc.policy.at - Clock::now();
    if (dial_timeout <= std::chrono::nanoseconds::zero()) {
      return Failed("expiry", Wrap(Error(kErrSelfDeadlinePassed), "dial"));
    }
  }
  const bool was_early = early != nullptr;
  auto conn = was_early ? Result<std::unique_ptr<hookpipe::Conn>>(std::move(early)) : DialHook(socket, dial_timeout);
  if (!conn) return Failed("dead_socket", Wrap(conn.error(), "dial"));
  struct Closer {
    Result<std::unique_ptr<hookpipe::Conn>>* c;
    ~Closer() {
      if (*c) (void)(**c)->Close();
    }
  } closer{&conn};

  const auto arm = [&](hookpipe::Conn& c) {
    if (self_deadline) {
      c.SetDeadline(proc.policy.at);
    } else {
      c.SetWriteDeadline(Clock::now() + kWriteTimeout);
    }
  };
  arm(**conn);
  Status wrote = hookwire::WriteFrame(**conn, *frame);
  if (!wrote && was_early && (!self_deadline || proc.policy.at > Clock::now())) {
    // While every slot is held the daemon closes the connection that has
    // waited longest without a frame; a new one queues for a slot, as the
    // dial after the analysis always did.
    (void)(*conn)->Close();
    conn = DialHook(socket, self_deadline ? proc.policy.at - Clock::now() : kDialTimeout);
    if (!conn) return Failed("dead_socket", Wrap(conn.error(), "dial"));
    arm(**conn);
    wrote = hookwire::WriteFrame(**conn, *frame);
  }
  if (!wrote) return Failed("dead_socket", Wrap(wrote.error(), "write"));
  if (!waits) return {};

  if (!self_deadline) (*conn)->SetReadDeadline(Clock::now() + kReadTimeout);
  auto read = hookwire::ReadVerdict(**conn);
  SendOutcome o;
  if (read.err) {
    o.spool_reason = UnevaluatedVerdictReason(*read.err);
    o.cause = *read.err;
    return o;
  }
  o.verdict = std::move(read.verdict);
  if (!Understood(o.verdict)) {
    o.spool_reason = "refused_frame";
    o.cause = Error(kErrVerdictNotUnderstood);
  }
  return o;
}

SendResult Send(const HookProcess& proc, std::string_view socket, bool waits, hookwire::Event& event) {
  if (!proc.container_session.empty()) event.session_id = proc.container_session;
  SendOutcome o = SendFrame(proc, socket, waits, event);
  if (waits && proc.policy.deny) {
    const std::string cause = UnreachableCause(proc.policy, o);
    if (!cause.empty()) {
      SendResult refused{SidecarUnreachableVerdict(cause), o.reported};
      if (proc.state != nullptr) proc.state->received = refused.verdict;
      return refused;
    }
  }
  if (waits && proc.state != nullptr) proc.state->received = o.verdict;
  if (!o.spool_reason.empty()) RecordUnevaluated(o.spool_reason, event.platform);
  return SendResult{std::move(o.verdict), std::move(o.reported)};
}

void ReportSendError(const HookProcess& proc, std::string_view prefix, const Error& err,
                     const hookwire::Verdict& verdict) {
  if (verdict.ShouldBlock()) {
    std::string_view p = prefix;
    if (p.starts_with("tovra-hook: ")) p.remove_prefix(std::string_view("tovra-hook: ").size());
    proc.diag->Addf("{}: {}", p, err);
    return;
  }
  proc.io->WriteErr(fmt::format("{}: {}\n", prefix, err));
}

}  // namespace tovra::hook
