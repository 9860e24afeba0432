#include "internal/hookadmit/anchors.h"

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "internal/drops/default.h"
#include "internal/harness/registry.h"
#include "internal/hookadmit/drop_reasons.h"
#include "internal/hooklog/hooklog.h"
#include "internal/logthrottle/table.h"
#include "internal/textfmt/quote.h"

namespace tovra::hookadmit {
namespace {

std::atomic<bool> unsupported_logged{false};

// A peer whose frames carry an anchor it cannot vouch for does so on every
// call: each reason's line passes once per 10 s with the count held back.
constexpr std::chrono::seconds kUnvouchedLineInterval{10};
logthrottle::Table& UnvouchedLines() {
  static auto* t = new logthrottle::Table(kUnvouchedLineInterval);
  return *t;
}

void Count(const drops::Reason& r) { drops::Record(r, kActionType); }

}  // namespace

bool AnchorBelongsToSnapshot(std::int64_t anchor, const HookPeer& peer) {
  return anchor > 0 && peer.Resolved() && peer.ancestors->contains(anchor);
}

bool Vouch(const AnchorOverrides& o, std::int64_t anchor, const HookPeer& peer) {
  if (o.vouch) return o.vouch(anchor, peer);
  return AnchorBelongsToSnapshot(anchor, peer);
}

std::optional<std::int64_t> HookAnchorStart(const AnchorOverrides& o, std::int64_t pid) {
  if (o.anchor_start) return o.anchor_start(pid);
  return HookProcStartMicros(pid);
}

bool AnchorEnforceOn() {
  const char* v = std::getenv("TOVRA_HOOK_ANCHOR_ENFORCE");
  return v != nullptr && std::string_view(v) == "1";
}

void LogUnvouchedAnchor(std::string_view reason, const hookwire::Event& evt) {
  std::string_view suffix;
  if (reason == kReasonUnsupportedPlatform) {
    bool expected = false;
    if (!unsupported_logged.compare_exchange_strong(expected, true)) return;
    suffix =
        "; this platform cannot identify the peer, so every frame is unvouched: logged once per run, counted in "
        "drops";
  }
  std::string held_back;
  if (reason != kReasonUnsupportedPlatform) {
    const logthrottle::Throttle::Admission a = UnvouchedLines().Allow(reason);
    if (!a.admitted) return;
    held_back = logthrottle::SuppressedSuffix(a.suppressed, kUnvouchedLineInterval);
  }
  hooklog::Printf(
      "hook: anchor {} not vouched for by peer ({}) tool={} platform={} \u2014 COUNTED, NOT DROPPED (set "
      "TOVRA_HOOK_ANCHOR_ENFORCE=1 to refuse){}{}",
      evt.parent_pid, reason, hooklog::LogSafe(evt.tool_name), hooklog::LogSafe(evt.platform), suffix, held_back);
}

void ResetUnsupportedPlatformLogForTesting(clock::Clock* clock) {
  unsupported_logged.store(false);
  UnvouchedLines().ResetForTesting(clock);
}

void AttributeHookPlatform(hookwire::Event& evt, bool vouched, std::int64_t snapshot_anchor_start,
                           const AnchorOverrides& o, SessionTracker* tracker) {
  const Reasons& r = DropReasons();
  evt.declared_platform = evt.platform;
  evt.platform_source = std::string(kPlatformSourceDeclared);
  if (evt.pid_scope == "container") {
    Count(r.container_scoped);
    return;
  }
  if (!vouched) {
    Count(r.anchor_unvouched);
    return;
  }
  if (std::optional<std::int64_t> now = HookAnchorStart(o, evt.parent_pid)) {
    if (snapshot_anchor_start == 0) {
      Count(r.anchor_start_unknown);
      evt.anchor_unconfirmed = true;
      return;
    }
    if (*now != snapshot_anchor_start) {
      Count(r.anchor_recycled);
      evt.anchor_unconfirmed = true;
      return;
    }
  }
  std::optional<TrackedSession> session;
  if (tracker != nullptr) {
    session = tracker->SessionByPID(evt.parent_pid);
    if (!session || session->root_pid != evt.parent_pid) {
      if (auto minted = tracker->EnsureRoot(evt.parent_pid, snapshot_anchor_start)) session = std::move(minted);
    }
  }
  if (!session || session->platform.empty()) {
    Count(r.sender_untracked);
    return;
  }
  if (session->platform == "unknown") {
    Count(r.sender_platform_unknown);
    return;
  }
  if (const harness::Harness* h = harness::ByPlatform(session->platform); h != nullptr && h->IsHost()) {
    Count(r.sender_is_host);
    return;
  }
  const std::string declared = evt.declared_platform;
  evt.platform = session->platform;
  evt.platform_source = std::string(kPlatformSourcePeerSession);
  if (declared.empty() || declared == session->platform) return;
  Count(r.declared_platform_mismatch);
  hooklog::Throttled(
      "hook: frame declared platform {} but its vouched anchor pid {} belongs to a tracked {} session; attributed "
      "to {} (tool={})",
      textfmt::QuoteText(declared), evt.parent_pid, session->platform, session->platform,
      hooklog::LogSafe(evt.tool_name));
}

}  // namespace tovra::hookadmit
