// Serving one accepted hook connection: admit the peer, read one frame under
// a deadline, validate and stamp the event, have the judges decide, queue it
// for recording without waiting, and answer. A rejected frame is never
// answered; every connection ends in exactly one Outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/hookadmit/anchors.h"
#include "internal/hookadmit/peer.h"
#include "internal/hooklistener/intent.h"
#include "internal/hooklistener/judges.h"
#include "internal/hooklistener/late.h"
#include "internal/hooklistener/ledger.h"
#include "internal/hookpipe/hookpipe.h"
#include "pkg/hookwire/frame.h"

namespace tovra::hooklistener {

inline constexpr std::chrono::seconds kReadDeadline{2};
inline constexpr std::chrono::seconds kWriteDeadline{2};
// The run-mode liveness check and its answer.
inline constexpr std::string_view kLivenessBody = "{\"tovra_liveness\":1}";
inline constexpr std::string_view kLivenessAnswer = "{\"ok\":true}";

// The approval runtime's side of an approval-wait frame.
class ApprovalWaitServer {
 public:
  virtual ~ApprovalWaitServer() = default;
  // Answers now, or keeps the connection (Outcome::keep, holding conn) to
  // answer later; refuses with codes 14 and 15.
  virtual Outcome ServeApprovalWait(const std::shared_ptr<hookpipe::Conn>& conn, std::string_view body,
                                    const hookadmit::HookPeer& peer) = 0;
};

// Calls out of frame serving to agent identification and the subagent
// router; each may be empty.
struct FrameObservers {
  // Every served frame, after its platform is settled; may set hook_tiered.
  std::function<void(hookwire::Event&, const hookadmit::HookPeer&)> ident_promote;
  // Every frame handed on to recording, with its anchor pid (0 for an
  // unconfirmed anchor or a container scope) and the anchor's session.
  std::function<void(std::int64_t, const std::optional<hookadmit::TrackedSession>&, const hookwire::Event&)>
      subagent_signal;
  // Every frame handed on to recording, after its verdict, with the id of
  // the tracked session owning its anchor (hook coverage).
  std::function<void(const std::optional<std::string>& sender_session_id, const hookwire::Event&)> coverage;
};

// What frame serving reads and fills. Set every member before the listener
// starts; afterwards they are only read (the counters are atomics).
struct Intake {
  FrameLedger ledger;
  LateVerdicts late;
  // The recording hand-off; null counts every envelope as "no_channel".
  std::shared_ptr<IntentChannel> intent_ch;
  // Never null while serving; DefaultJudges until the judges exist.
  std::shared_ptr<Judges> judges = std::make_shared<DefaultJudges>();
  // May be null: no session tracker, no approval runtime.
  std::shared_ptr<hookadmit::SessionTracker> tracker;
  std::shared_ptr<ApprovalWaitServer> approval;
  // Told after every verdict frame that carries a hold, with the write's
  // error (none when it was written); may be empty.
  std::function<void(const std::optional<hookwire::Hold>&, const std::optional<Error>&)> hold_written;
  // Replaces the connection's credential (tests, container run mode).
  std::function<std::int64_t(const hookpipe::Conn&)> peer_cred_override;
  hookadmit::AnchorOverrides anchors;
  // Used instead of the 2-second read deadline when positive.
  std::chrono::nanoseconds read_deadline_override{0};
  // Whether the daemon runs in container run mode (the only time the
  // liveness check is answered).
  bool run_mode = false;
  // The frame's credential from the liveness check's point of view.
  std::function<std::int64_t(const hookpipe::Conn&)> liveness_peer_uid;
  // Stamps every admitted frame while matcher records are on (may be null).
  std::shared_ptr<matcher::MatcherRecords> matcher;
  // Told, for every connection, how long its handler took from accept to
  // the booked outcome (benchmarks measure the daemon side with it).
  std::function<void(std::chrono::nanoseconds)> observe_handled;
  FrameObservers observers;
};

// The connection's credential: the override when installed, else PeerUID.
std::int64_t HookPeerCred(const Intake& in, const hookpipe::Conn& conn);

// Serves one connection; writes nothing back on any rejection. gate, when
// given, is told when the frame's header has arrived and may still refuse
// it (the connection then ends with no frame).
Outcome ServeHookFrame(Intake& in, const std::shared_ptr<hookpipe::Conn>& conn, const hookadmit::HookPeer& peer,
                       hookwire::HeaderGate* gate = nullptr);

// Books one connection's outcome in the ledger (a rejection also records its
// code's drop reason).
void BookHookFrame(Intake& in, const Outcome& o);

// Writes {"ok":true} under the write deadline; a write error is ignored.
Outcome AnswerLiveness(hookpipe::Conn& conn);

}  // namespace tovra::hooklistener
