#include "internal/hookadmit/enforcement.h"

#include <vector>

namespace tovra::hookadmit {

std::int64_t PeerUID(const hookpipe::Conn& conn) { return hookpipe::EncodePeer(conn.Identity()); }

bool PeerMayClaimEnforcement(std::int64_t cred) {
  const std::vector<std::uint32_t> sessions = hookpipe::LoggedOnSessionIDs();
  return hookpipe::PeerMayClaimEnforcement(cred, sessions);
}

}  // namespace tovra::hookadmit
