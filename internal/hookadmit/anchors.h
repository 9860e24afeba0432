// Vouching for a frame's anchor, the anchor enforcement switch, and the
// attribution of a frame to an agent platform.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/clock/clock.h"
#include "internal/hookadmit/peer.h"
#include "pkg/hookwire/event.h"

namespace tovra::hookadmit {

// Replacements the daemon (or a test) may install before the listener
// starts; each empty member falls back to the default.
struct AnchorOverrides {
  // Replaces the vouching test (anchor pid, snapshot) -> vouched.
  std::function<bool(std::int64_t, const HookPeer&)> vouch;
  // Replaces HookProcStartMicros for anchor start times.
  std::function<std::optional<std::int64_t>(std::int64_t)> anchor_start;
};

// The default vouching test: the anchor is above 0, the snapshot is resolved
// and the anchor is one of its pids (the peer's own pid counts).
bool AnchorBelongsToSnapshot(std::int64_t anchor, const HookPeer& peer);

// The overrides' vouching test when installed, else AnchorBelongsToSnapshot.
bool Vouch(const AnchorOverrides& o, std::int64_t anchor, const HookPeer& peer);
// The overrides' anchor start when installed, else HookProcStartMicros.
std::optional<std::int64_t> HookAnchorStart(const AnchorOverrides& o, std::int64_t pid);

// TOVRA_HOOK_ANCHOR_ENFORCE, read on every call: on only for exactly "1".
bool AnchorEnforceOn();

// Logs an unvouched anchor: "hook: anchor %d not vouched for by peer (%s)
// tool=%s platform=%s — COUNTED, NOT DROPPED ...". Each reason's line passes
// at most once per 10 s and then carries the count held back since its last
// one; kReasonUnsupportedPlatform logs only on its first call in the process.
void LogUnvouchedAnchor(std::string_view reason, const hookwire::Event& evt);
// Re-arms the once-per-process line and forgets the throttles, which then
// read clock (null: the system clock). For tests.
void ResetUnsupportedPlatformLogForTesting(clock::Clock* clock = nullptr);

// A session the daemon's session tracker knows.
struct TrackedSession {
  std::string id;
  std::int64_t root_pid = 0;
  std::string platform;
  std::string signing_id;
  std::string agent_id;
  std::string working_dir;
  std::string session_name;
  std::string model;
};

// What JudgeHarnessClaim answers.
enum class HarnessClaim { kNoBinding = 1, kSameSession = 2, kOtherSession = 3 };

// The session tracker as the hook intake sees it. Implementations are safe
// for concurrent use.
class SessionTracker {
 public:
  virtual ~SessionTracker() = default;
  // The session that owns pid (root, mapped child or through the parents).
  virtual std::optional<TrackedSession> SessionByPID(std::int64_t pid) = 0;
  virtual HarnessClaim JudgeHarnessClaim(std::string_view claimed_session_id, std::int64_t root_pid,
                                         std::string_view session_id) = 0;
  // Mints a root session for pid after the tracker's checks; none on this build.
  virtual std::optional<TrackedSession> EnsureRoot(std::int64_t pid, std::int64_t start_micros) = 0;
};

inline constexpr std::string_view kPlatformSourceDeclared = "declared_flag";
inline constexpr std::string_view kPlatformSourcePeerSession = "peer_session";

// Settles the platform the frame is attributed to, in place: records the
// declared platform and where the final one came from, and counts every path
// that keeps the declared platform under "hook_platform". tracker may be null.
// Never refuses the frame.
void AttributeHookPlatform(hookwire::Event& evt, bool vouched, std::int64_t snapshot_anchor_start,
                           const AnchorOverrides& o, SessionTracker* tracker);

}  // namespace tovra::hookadmit
