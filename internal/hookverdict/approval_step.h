// The approval step as it runs while the approval runtime is on: a
// require-approval ask that is enforced becomes a hold the hook waits on, a
// consumed one-use grant, a retry-mode request for agents that cannot wait,
// the agent's own ask (compat_native_ask) or an enforced deny naming why no
// hold could be had. The step keeps no state: holds, grants and remembered
// calls live in the runtime and the broker behind ApprovalRuntimeView.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/hooklistener/finding.h"
#include "pkg/hookwire/event.h"
#include "pkg/hookwire/verdict.h"

namespace tovra::hookverdict {

// Who is on the other end of the hook connection, as the runtime worked it
// out from the connection and the admitted peer.
struct ApprovalIdentity {
  bool identified = false;
  std::string console_user;  // the peer's account
  std::string os_session;    // the peer's login session
  std::int64_t uid = 0, pid = 0, start_time = 0;
  std::string key;
};

// What one Issue of the broker gave back.
struct ApprovalIssue {
  std::string hold_id;  // empty: no hold (a retry request, or nothing)
  std::int64_t wait_ms = 0;
  std::string digest;
  // Set when the broker refused; queue_full marks its queue-at-capacity error.
  std::optional<Error> err;
  bool queue_full = false;
};

enum class ApprovalIssueMode { kHold, kRetry };

// The approval runtime as the step uses it. Calls may come from many hook
// connections at once; implementations lock their own state.
class ApprovalRuntimeView {
 public:
  virtual ~ApprovalRuntimeView() = default;
  // approval.surface: "tovra", "remote" or whatever was configured.
  virtual std::string Surface() const = 0;
  virtual bool CompatNativeAsk() const = 0;
  // The store has a record signer.
  virtual bool Signed() const = 0;
  virtual ApprovalIdentity Identify() = 0;
  // A changed policy invalidates every unconsumed grant.
  virtual void NotePolicy() = 0;
  virtual void InvalidateCodexTrust() = 0;
  virtual void ObservePost(const hookwire::Event& evt) = 0;
  virtual void RememberPre(const ApprovalIdentity& id, const hooklistener::PackFinding& f,
                           const hookwire::Event& evt) = 0;
  // Consumes the one-use grant of this call's digest, when one stands.
  virtual bool ConsumeGrant(const ApprovalIdentity& id, const hooklistener::PackFinding& f,
                            const hookwire::Event& evt) = 0;
  // The wait a hold may have, or the cause why none may be issued.
  struct Eligibility {
    std::int64_t wait_ms = 0;
    std::string cause;
  };
  virtual Eligibility HoldEligible(const ApprovalIdentity& id, const hookwire::Event& evt) = 0;
  // Empty when a person can be reached in the peer's session.
  virtual std::string HumanReachable(const ApprovalIdentity& id) = 0;
  // Builds the request of this mode (hold: wait_ms as granted; retry: one
  // hour, no peer) and issues it through the broker.
  virtual ApprovalIssue Issue(ApprovalIssueMode mode, const ApprovalIdentity& id, const hooklistener::PackFinding& f,
                              const hookwire::Event& evt, std::int64_t wait_ms) = 0;
  // The remote surface: absent when not configured; else its verdict, which
  // carries a hold when it issued one.
  virtual bool HasRemote() const = 0;
  virtual hookwire::Verdict RemoteVerdict(const ApprovalIdentity& id, hooklistener::PackFinding& f,
                                          const hookwire::Event& evt) = 0;
  virtual hookwire::Verdict RemoteUnavailable(hooklistener::PackFinding& f, const hookwire::Event& evt) = 0;
};

inline constexpr std::int64_t kApprovalToolInputLimit = 65536;
inline constexpr std::int64_t kRetryWaitMS = 3600000;
inline constexpr std::string_view kSurfaceMisconfigured = "the approval surface is misconfigured (approval.surface)";

// Empty when the tool input, compacted, fits an approval; else the cause.
std::string ApprovalToolInputCapCause(std::string_view tool_input);
// The sentence for an eligibility cause.
std::string ApprovalUnavailableCause(std::string_view cause);
// Whether the platform can hold at the hook event.
bool ApprovalCanHold(std::string_view platform, std::string_view event);

std::string HeldMessage(std::string_view tool, const cloud::EnforcementResult& res);
std::string RetryMessage(std::string_view tool, const cloud::EnforcementResult& res);

// The counter of native-ask fallbacks, shared with the broker-off step.
using NativeAskCounter = std::atomic<std::uint64_t>;

hookwire::Verdict ApprovalPackStep(ApprovalRuntimeView& rt, NativeAskCounter& native_asks,
                                   hooklistener::PackFinding* finding, const hookwire::Event& evt,
                                   const hookwire::Verdict& scope_v, const hookwire::Verdict& pack_v);

}  // namespace tovra::hookverdict
