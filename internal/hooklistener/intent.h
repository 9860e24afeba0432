// The hand-off of judged events to the recording drain: a bounded queue that
// frame serving offers to without ever waiting, dropping the oldest queued
// envelope when it is full.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/drops/reason.h"
#include "internal/hookadmit/anchors.h"
#include "internal/hooklistener/finding.h"
#include "internal/intent/matcher/records.h"
#include "internal/logthrottle/table.h"
#include "internal/task/bounded_queue.h"
#include "pkg/hookwire/event.h"
#include "pkg/hookwire/verdict.h"

namespace tovra::hooklistener {

inline constexpr std::size_t kIntentChannelCapacity = 256;
// Under a stream of frames the drain is woken once per batch, not per
// envelope: an envelope waits at most this much longer for it.
inline constexpr std::chrono::milliseconds kIntentLinger{1};

// One judged event, owned by whoever holds it.
struct HookIntentEnvelope {
  hookwire::Event evt;
  // The anchor used for sender attribution: parent_pid, or 0 for a
  // container-scoped event or an unconfirmed anchor.
  std::int64_t anchor_pid = 0;
  std::string primary_event_id;
  // The tracked session that owns the anchor, when there is one.
  std::optional<hookadmit::TrackedSession> sender;
  std::uint64_t anchor_ident = 0;  // the event's anchor_ident when anchor_pid > 0
  std::int64_t peer_uid = -1;
  // The frame's policy-pack finding, when it has one.
  std::shared_ptr<const PackFinding> pack;
  // As judged, before notices are attached.
  hookwire::Verdict verdict;
  // The frame's matcher-records stamp, when they are on.
  std::shared_ptr<matcher::MatcherFrame> matcher;
};

using IntentWait = task::LingerBeforeWait<std::chrono::microseconds(kIntentLinger).count()>;
using IntentChannel = task::BoundedQueue<HookIntentEnvelope, IntentWait>;

// Counts one lost envelope under reason (action type: its tool name, or
// "MCP_TOOL_CALL") and logs it, at most one line per reason per 10 s: the
// line that passes names this envelope's tool and carries the number of
// that reason's drops held back since its last line. The recording drain
// calls it too, for the residue it finds at shutdown.
void DropEnvelope(const drops::Reason& reason, const HookIntentEnvelope& env);

inline constexpr std::chrono::seconds kDropLineInterval{10};
// The throttles of DropEnvelope's line, one per drop reason.
logthrottle::Table& EnvelopeDropLines();

// Told of every envelope before it is offered: its anchor pid, its sender and
// its event.
using SubagentSignal = std::function<void(std::int64_t, const std::optional<hookadmit::TrackedSession>&,
                                          const hookwire::Event&)>;

// Builds the envelope and offers it without waiting; ch may be null
// ("no_channel"). A full channel gives up its oldest envelope
// ("channel_full_head") and, if the offer still fails, the new one
// ("channel_full_new"). With wake, the queued envelope's wake-up of the
// drain is left to it (IntentChannel::TrySendThenWake).
void RouteHookEvent(IntentChannel* ch, hookadmit::SessionTracker* tracker, std::int64_t cred,
                    hookwire::Event evt, hookwire::Verdict verdict,
                    std::shared_ptr<matcher::MatcherFrame> matcher = nullptr,
                    const SubagentSignal* subagent_signal = nullptr,
                    std::shared_ptr<const PackFinding> pack = nullptr, IntentChannel::Wake* wake = nullptr);

}  // namespace tovra::hooklistener
