// Settling which tracked session sent a hook frame before it is recorded:
// between admission and recording the anchor may have exited, its pid may
// have been reused, or its session may have been replaced by a child.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/hookadmit/anchors.h"
#include "internal/hooklistener/intent.h"

namespace tovra::hookrecord {

enum class AnchorClass : int { kUnknown = 0, kSame = 1, kGone = 2, kReused = 3 };

// What the identity lookup answers for a pid; kErrNoSuchProcess marks a
// vanished process.
inline constexpr Sentinel kErrNoSuchProcess{"no such process"};
using IdentityLookup = std::function<Result<std::uint64_t>(std::int64_t pid)>;

// A tracked session with the facts settlement reads beyond the intake's.
struct SettleSession {
  hookadmit::TrackedSession session;
  std::string parent_session_id;
  std::uint64_t root_identity = 0;
};

// The sender-token tally of the health record.
class SenderTokens {
 public:
  void Record(std::string_view reason);
  // Always holds the three reasons.
  std::map<std::string, std::uint64_t> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t, std::less<>> counts_;
};

struct SettleOptions {
  // The tracked session owning a pid now; empty: no tracker.
  std::function<std::optional<SettleSession>(std::int64_t pid)> session_by_pid;
  // Empty: no identity tokens on this build (every class is unknown).
  IdentityLookup identity;
  // Binds the frame's session id as a harness alias; empty: none.
  std::function<void(std::string_view harness_session_id, std::int64_t pid, bool verified)> declare_harness_session;
  SenderTokens* tokens = nullptr;
};

AnchorClass AnchorIdentity(const SettleOptions& o, const hooklistener::HookIntentEnvelope& env);

// What the admission token reads of the anchor.
struct AdmissionTokenOptions {
  // The anchor's identity token; empty: no tokens on this build.
  IdentityLookup identity;
  // The anchor's start in Unix µs now (the hook intake's anchor start).
  std::function<std::optional<std::int64_t>(std::int64_t pid)> anchor_start;
  SenderTokens* tokens = nullptr;
};

// The identity token stamped on a frame at admission, 0 for none: the
// anchor's token, kept only while the anchor's start still equals the one
// vouched for (vouched_start_micros, 0 when none was recorded). A token read
// after the vouched process was replaced belongs to another process: it is
// counted ("admission_token_start_changed"), logged, and not stamped.
std::uint64_t AdmissionAnchorIdent(const AdmissionTokenOptions& o, std::int64_t anchor_pid,
                                   std::int64_t vouched_start_micros);

// Settles env.sender in place and answers the anchor class.
AnchorClass SettleHookSender(const SettleOptions& o, hooklistener::HookIntentEnvelope& env);

}  // namespace tovra::hookrecord
