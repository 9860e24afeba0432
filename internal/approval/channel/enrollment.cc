#include "internal/approval/channel/enrollment.h"

namespace tovra::approval::channel {

Enrollment Enroll(const platform::ApprovalIdentity& id, const std::optional<pipe::PresenceKey>& key,
                  presence::KeyStore* keys, const platform::ApprovalPlatform& p) {
  if (!key) {
    if (p.presence.contains("polkit")) return {true, ""};
    return {false, "no presence key was offered"};
  }
  if (keys == nullptr) return {false, "this machine has no presence key store"};
  if (auto pinned = keys->Get(id.os_user)) {
    if (pinned->alg == key->alg && pinned->pub == key->pub) return {true, ""};
    return {false, "a different presence key is pinned for this user; an administrator must reset it"};
  }
  bool attested = false;
  if (p.enroll_attested) attested = p.enroll_attested(id, key->alg, key->pub, key->attestation);
  if (p.require_attested && !attested) return {false, "enrollment requires attestation on this platform"};
  if (auto st = keys->Enroll(id.os_user, key->alg, key->pub, attested); !st) {
    return {false, "enrollment refused: " + st.error().Text()};
  }
  return {true, ""};
}

}  // namespace tovra::approval::channel
