// The daemon's side of a hook's approval wait: the second connection that a
// hook opens after a verdict that carries a hold. The wait request is
// checked, a waiter is attached to the hold in the broker, and a task keeps
// the connection until the broker's one result is written or the hook goes
// away; every refusal is answered with a cancelled result naming its cause.
#pragma once

#include <memory>

#include "internal/approval/broker.h"
#include "internal/hooklistener/serve.h"
#include "internal/hookpipe/hookpipe.h"

namespace tovra::daemon {

class ApprovalBrokerRuntime;

// The hook peer's credential as holds are issued to and waited on by it:
// uid, pid, creation time and SID of the connection's peer; the zero
// credential (which the broker refuses) when the peer was not resolved.
approval::PeerCred HookPeerCredOf(const hookpipe::Conn& conn);

// Serves approval-wait frames while the runtime is live; refuses them
// unanswered ("approval_wait_unserved") otherwise.
std::shared_ptr<hooklistener::ApprovalWaitServer> NewApprovalWaitServer(std::shared_ptr<ApprovalBrokerRuntime> rt);

}  // namespace tovra::daemon
