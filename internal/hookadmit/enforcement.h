// Who may send hook frames at all, and the credential of a connection.
#pragma once

#include <cstdint>

#include "internal/hookpipe/hookpipe.h"

namespace tovra::hookadmit {

// The encoded peer of an accepted connection, on every address the daemon
// listens on: kCredSystem for root, kCredUserBase plus the logon session for
// another identified peer, kCredUnknown when unidentified.
std::int64_t PeerUID(const hookpipe::Conn& conn);

// Root yes; unknown, the services session 0 and the no-session id no; a user
// only when its session is logged on (the sessions are listed only for a
// user credential, the one case whose answer depends on them).
bool PeerMayClaimEnforcement(std::int64_t cred);

}  // namespace tovra::hookadmit
