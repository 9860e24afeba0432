// The approval package's fixed error values, compared by identity. A refusal
// with detail wraps one, so its text starts with the value's text, a colon and
// a blank.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::approval {

// "<value's text>: <detail>", recognisable as the value.
inline Error WithDetail(const Sentinel& s, std::string_view detail) {
  return WrapAs(Error(s), std::string(s.text) + ": " + std::string(detail));
}

// Broker refusals.
inline constexpr Sentinel kErrBadIssueRequest{"approval: bad issue request"};
inline constexpr Sentinel kErrHoldNeedsPeer{"approval: a hold needs an identified peer"};
inline constexpr Sentinel kErrBrokerStopped{"approval: broker stopped"};
inline constexpr Sentinel kErrQueueAtCapacity{"approval queue at capacity"};
inline constexpr Sentinel kErrUnknownHold{"approval: unknown hold"};
inline constexpr Sentinel kErrWaiterPeer{"approval: waiter peer is not the peer the hold was issued to"};
inline constexpr Sentinel kErrWaiterDigest{"approval: waiter digest does not match the hold"};
inline constexpr Sentinel kErrWaiterExists{"approval: a waiter already attached to this hold"};
inline constexpr Sentinel kErrWaiterBudget{"approval: waiter budget must be positive"};
inline constexpr Sentinel kErrUnknownAction{"approval: unknown action"};
inline constexpr Sentinel kErrUnknownRequest{"approval: unknown request"};
inline constexpr Sentinel kErrApproverNotRequester{"approval: approver is not the request's console user and session"};
inline constexpr Sentinel kErrApproverKindMismatch{"approval: approver kind does not match the request's surface"};
inline constexpr Sentinel kErrRemoteNoPlatformHold{"approval: remote request has no platform hold bound"};
inline constexpr Sentinel kErrPlatformHoldBound{"approval: platform hold already bound"};
inline constexpr Sentinel kErrRequestNotPending{"approval: request is not pending (already decided or closed)"};
inline constexpr Sentinel kErrRequestExpired{"approval: request expired"};
inline constexpr Sentinel kErrDecisionInProgress{"approval: another decision on this request is in progress"};
inline constexpr Sentinel kErrGuidanceOnlyOnDeny{"approval: guidance is only carried by a deny"};
inline constexpr Sentinel kErrAllowNeedsProof{"approval: allow requires a presence proof"};
inline constexpr Sentinel kErrProofTooLarge{"approval: proof larger than 1 KiB"};
inline constexpr Sentinel kErrNoPresenceVerifier{"approval: no presence verifier configured"};
inline constexpr Sentinel kErrNoRemoteVerifier{"approval: no remote decision verifier configured"};
inline constexpr Sentinel kErrRemoteDecisionRejected{"approval: remote decision rejected"};
inline constexpr Sentinel kErrNoPolicyRecheck{"approval: no policy re-check configured"};
inline constexpr Sentinel kErrRowNotPersisted{"approval: request row was not persisted; it cannot be approved"};
inline constexpr Sentinel kErrNoRecordSigner{"approval: no record signer installed"};
inline constexpr Sentinel kErrPresenceProofRejected{"approval: presence proof rejected"};
inline constexpr Sentinel kErrPolicyRecheckFailed{"approval: policy re-check failed"};
inline constexpr Sentinel kErrPolicyChanged{"approval: policy changed; request cancelled"};

// Store refusals.
inline constexpr Sentinel kErrApproveNeedsPresence{
    "approve requires a presence proof from the Tovra helper; approving through this path is removed \u2014 deny "
    "still works"};
inline constexpr Sentinel kErrOwnedByBroker{"approval request is owned by the hold broker; deny it through the daemon"};
inline constexpr Sentinel kErrNotBrokerRow{"approval: not a broker-created row"};
inline constexpr Sentinel kErrRecordSigInvalid{"approval: record_sig does not verify; the stored decision is not believed"};
inline constexpr Sentinel kErrStoreNotFound{"approval store not found"};

}  // namespace tovra::approval
