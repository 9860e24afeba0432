#include "internal/hookadmit/enforcement.h"

#include <vector>

#include "internal/hookadmit/peer.h"

namespace tovra::hookadmit {

std::int64_t PeerUID(const hookpipe::Conn& conn) { return hookpipe::EncodePeer(conn.Identity()); }

bool PeerMayClaimEnforcement(std::int64_t cred) {
  // Root, and the credentials no logged-on session can admit (unknown, the
  // services session 0, the no-session id), are answered without listing the
  // sessions: without a session manager the list is a scan of every process.
  if (cred == kCredSystem) return true;
  const std::int64_t session = cred - kCredUserBase;
  if (session < 1 || session >= 0xFFFFFFFF) return false;
  const std::vector<std::uint32_t> sessions = hookpipe::LoggedOnSessionIDs();
  return hookpipe::PeerMayClaimEnforcement(cred, sessions);
}

}  // namespace tovra::hookadmit
