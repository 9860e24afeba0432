#include "internal/hooklistener/serve.h"

#include <optional>
#include <string>

#include "internal/drops/default.h"
#include "internal/hookadmit/enforcement.h"
#include "internal/hooklistener/reject.h"
#include "internal/hooklistener/validate.h"
#include "internal/hooklog/hooklog.h"
#include "internal/json/document.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/space.h"
#include "pkg/hookwire/frame.h"

namespace tovra::hooklistener {
namespace {

Outcome Rejected(int code) { return {FrameKind::kRejected, code, false}; }

}  // namespace

std::int64_t HookPeerCred(const Intake& in, const hookpipe::Conn& conn) {
  if (in.peer_cred_override) return in.peer_cred_override(conn);
  return hookadmit::PeerUID(conn);
}

Outcome AnswerLiveness(hookpipe::Conn& conn) {
  conn.SetWriteDeadline(std::chrono::steady_clock::now() + kWriteDeadline);
  (void)hookwire::WriteFrame(conn, kLivenessAnswer);
  return {FrameKind::kRouted, 0, false};
}

Outcome ServeHookFrame(Intake& in, const std::shared_ptr<hookpipe::Conn>& conn_ptr, const hookadmit::HookPeer& peer,
                       hookwire::HeaderGate* gate) {
  hookpipe::Conn& conn = *conn_ptr;
  const std::int64_t cred = peer.CredUID();

  // Admission comes before any byte is read.
  if (!hookadmit::PeerMayClaimEnforcement(cred)) {
    if (cred >= hookadmit::kCredUserBase && hookpipe::LoggedOnSessionIDs().empty()) {
      hooklog::Throttled(
          "hook: refusing connection from uid {}: no console or logged-in user resolved, nobody but root is "
          "admitted",
          cred);
      return Rejected(kRejectPeerNoConsole);
    }
    hooklog::Throttled("hook: refusing connection from peer {}: not root, the console user or a logged-in user",
                       cred);
    return Rejected(kRejectPeerUntrusted);
  }

  const std::chrono::nanoseconds read_for =
      in.read_deadline_override > std::chrono::nanoseconds::zero() ? in.read_deadline_override : kReadDeadline;
  conn.SetReadDeadline(std::chrono::steady_clock::now() + read_for);

  Result<std::string> body = hookwire::ReadFrame(conn, gate);
  if (!body) {
    const Error& err = body.error();
    if (Is(err, hookwire::kErrNoEventFrame)) return {FrameKind::kNoFrame, 0, false};
    hooklog::Throttled("hook: {}", err.Text());
    if (Is(err, hookwire::kErrBadFrameLength)) return Rejected(kRejectBadLength);
    if (Is(err, hookwire::kErrReadFrameBody)) return Rejected(kRejectShortBody);
    return Rejected(kRejectReadError);
  }
  const auto read_at = std::chrono::steady_clock::now();

  if (in.run_mode) {
    const std::int64_t live_uid = in.liveness_peer_uid ? in.liveness_peer_uid(conn) : hookadmit::PeerUID(conn);
    if (live_uid == 0 && *body == kLivenessBody) return AnswerLiveness(conn);
  }

  hookwire::Event evt;
  {
    // One parse serves the frame's type and its event (the document refers
    // to the body and ends here; the event owns its strings).
    Result<json::Document> doc = json::Parse(*body);
    if (doc && hookwire::FrameTypeOf(doc->Root()) == "approval_wait") {
      if (in.approval) return in.approval->ServeApprovalWait(conn_ptr, *body, peer);
      hooklog::Throttled(
          "hook: approval_wait frame with the approval broker off - no Hold was issued, so the hook keeps its deny");
      return Rejected(kRejectApprovalWaitUnserved);
    }
    Status st = doc ? hookwire::DecodeEvent(doc->Root(), &evt) : Status(Fail(doc.error()));
    if (!st) {
      hooklog::Throttled("hook: malformed JSON: {}", st.error().Text());
      return Rejected(kRejectMalformedJSON);
    }
  }
  if (evt.tool_name.empty()) {
    hooklog::Throttled("hook: rejecting empty tool_name");
    return Rejected(kRejectEmptyToolName);
  }
  if (std::string reason = ValidateHookFields(evt, cred); !reason.empty()) {
    hooklog::Throttled("hook: rejecting frame from uid {}: {}", cred, reason);
    return Rejected(kRejectFieldInvalid);
  }
  if (HookNameClaimsReservedNamespace(evt.tool_name)) {
    hooklog::Throttled(
        "hook: rejecting reserved namespace from caller (tool={} platform={}) - possible policy-evasion attempt",
        textfmt::QuoteText(evt.tool_name), textfmt::QuoteText(evt.platform));
    return Rejected(kRejectReservedNamespace);
  }

  const Reasons& r = DropReasons();
  const bool container = evt.pid_scope == "container";
  bool vouched = false;
  if (container) {
    if (textfmt::TrimSpace(evt.session_id).empty()) {
      hooklog::Throttled("hook: rejecting container-scoped event with no session_id (tool={} platform={})",
                         hooklog::LogSafe(evt.tool_name), hooklog::LogSafe(evt.platform));
      return Rejected(kRejectContainerNoSession);
    }
    drops::Record(r.anchor_container_scoped_unchecked, kHookActionType);
  } else {
    if (evt.parent_pid < 1) {
      hooklog::Throttled("hook: rejecting zero parent_pid on host-scoped event");
      return Rejected(kRejectZeroParentPID);
    }
    vouched = hookadmit::Vouch(in.anchors, evt.parent_pid, peer);
    if (vouched) {
      if (!evt.session_id.empty() && in.tracker) {
        std::optional<hookadmit::TrackedSession> s = in.tracker->SessionByPID(evt.parent_pid);
        if (s && in.tracker->JudgeHarnessClaim(evt.session_id, s->root_pid, s->id) ==
                     hookadmit::HarnessClaim::kOtherSession) {
          drops::Record(r.session_id_not_anchor_shadow, kHookActionType);
          hooklog::Throttled(
              "hook: session_id names a session other than anchor {}'s (tool={} platform={}) \u2014 COUNTED, NOT "
              "DROPPED (session_id_not_anchor_shadow)",
              evt.parent_pid, hooklog::LogSafe(evt.tool_name), hooklog::LogSafe(evt.platform));
        }
      }
    } else {
      const std::string_view reason = hookadmit::UnvouchedReason(peer);
      if (hookadmit::AnchorEnforceOn()) {
        hooklog::Throttled("hook: rejecting frame claiming anchor {} ({}) tool={} platform={}", evt.parent_pid,
                           reason, hooklog::LogSafe(evt.tool_name), hooklog::LogSafe(evt.platform));
        return Rejected(reason == hookadmit::kReasonPeerUnknown ? kRejectAnchorPeerUnknown
                                                                : kRejectAnchorNotInPeerTree);
      }
      drops::Record(r.anchor_shadow.Named(reason), kHookActionType);
      hookadmit::LogUnvouchedAnchor(reason, evt);
      evt.anchor_refuted = reason == hookadmit::kReasonNotInPeerTree;
    }
  }

  evt.peer_pid = peer.pid;
  evt.peer_uid = cred;
  evt.peer_start_micros = peer.pid > 0 ? peer.StartOf(peer.pid) : 0;
  const std::int64_t anchor_start = peer.StartOf(evt.parent_pid);
  evt.anchor_ident =
      (container || evt.parent_pid < 1) ? 0 : in.judges->AdmissionAnchorIdent(evt.parent_pid, anchor_start);
  hookadmit::AttributeHookPlatform(evt, vouched, anchor_start, in.anchors, in.tracker.get());
  if (in.observers.ident_promote) in.observers.ident_promote(evt, peer);

  std::shared_ptr<matcher::MatcherFrame> stamp = in.matcher ? in.matcher->Arrival(evt) : nullptr;
  // The judgement comes on this thread, or at the judges' budget on another
  // while they still run here (they read evt then, so it is copied, not
  // moved, into recording).
  in.judges->DecideOnThen(evt, conn_ptr, peer, [&](Judgement j, bool judges_running) {
    if (stamp) {
      stamp->capture = std::move(j.capture);
      stamp->failure = j.failure;
      stamp->scope_gap = j.scope_gap;
    }
    hookwire::Verdict sent = in.judges->AttachNotices(evt, j.verdict);
    // The event moves into the recording hand-off; the late-verdict tally
    // needs only these of its fields.
    hookwire::Event tally;
    tally.tool_name = evt.tool_name;
    tally.platform = evt.platform;
    tally.phase = evt.phase;
    // Coverage sees the frame where the subagent router does, once its sender is known.
    SubagentSignal routed;
    if (in.observers.coverage) {
      routed = [&in](std::int64_t anchor, const std::optional<hookadmit::TrackedSession>& sender,
                     const hookwire::Event& e) {
        if (in.observers.subagent_signal) in.observers.subagent_signal(anchor, sender, e);
        in.observers.coverage(sender ? std::optional<std::string>(sender->id) : std::nullopt, e);
      };
    }
    const SubagentSignal* signal = routed ? &routed
                                   : in.observers.subagent_signal ? &in.observers.subagent_signal
                                                                  : nullptr;
    // Queued before the agent is answered, the drain woken only after: the
    // hook does not wait behind the wake-up.
    IntentChannel::Wake drain_wake;
    RouteHookEvent(in.intent_ch.get(), in.tracker.get(), cred, judges_running ? hookwire::Event(evt) : std::move(evt),
                   std::move(j.verdict), std::move(stamp), signal, std::move(j.finding), &drain_wake);

    conn.SetWriteDeadline(std::chrono::steady_clock::now() + kWriteDeadline);
    Status wrote = hookwire::WriteVerdict(conn, sent);
    drain_wake.Now();
    std::optional<Error> write_err;
    if (!wrote) {
      write_err = wrote.error();
      if (Is(*write_err, hookwire::kErrVerdictTruncated)) {
        hooklog::Printf("hook_verdict_truncated decision={} mode={}", hooklog::LogSafe(sent.decision),
                        hooklog::LogSafe(sent.mode));
      }
    }
    in.late.RecordWrite(write_err, std::chrono::steady_clock::now() - read_at, tally, sent);
    if (sent.hold && in.hold_written) in.hold_written(sent.hold, write_err);
  });
  return {FrameKind::kRouted, 0, false};
}

void BookHookFrame(Intake& in, const Outcome& o) {
  switch (o.kind) {
    case FrameKind::kNoFrame:
      in.ledger.no_frame.fetch_add(1, std::memory_order_relaxed);
      return;
    case FrameKind::kRejected:
      drops::Record(DeclaredDrop(o.reject), kHookActionType);
      in.ledger.rejected.fetch_add(1, std::memory_order_relaxed);
      return;
    case FrameKind::kRouted:
      in.ledger.routed.fetch_add(1, std::memory_order_relaxed);
      return;
    default:
      in.ledger.unaccounted.fetch_add(1, std::memory_order_relaxed);
      hooklog::Throttled(
          "hook: a connection ended with no outcome (kind={}) - a daemon bug; hook_socket.unaccounted on /health "
          "counts it",
          static_cast<int>(o.kind));
  }
}

}  // namespace tovra::hooklistener
