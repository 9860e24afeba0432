// The broker's presence verifier over the user-presence key store: ES256 and
// RS256 proofs go to the pinned keys; without a key store the machine is
// deny-only.
#pragma once

#include <memory>

#include "internal/approval/broker.h"
#include "internal/approval/presence/key_store.h"
#include "internal/approval/presence/verify.h"

namespace tovra::approval {

inline constexpr Sentinel kErrDenyOnly{"approval: no presence key store (this machine is Deny-only)"};

class PresenceRegistry : public PresenceVerifier {
 public:
  explicit PresenceRegistry(std::shared_ptr<presence::KeyStore> keys) : keys_(std::move(keys)) {}
  Result<std::string> VerifyAllow(std::string_view console_user, std::string_view request_id,
                                  std::string_view challenge, TimePoint expires, TimePoint now,
                                  const Proof& proof) override {
    if (proof.alg == "ES256" || proof.alg == "RS256") {
      if (!keys_) return Fail(Error(kErrDenyOnly));
      return keys_->VerifyAllow(console_user, request_id, challenge, expires, now, proof);
    }
    return Fail(Error(presence::kErrUnknownAlgorithm));
  }

 private:
  std::shared_ptr<presence::KeyStore> keys_;
};

}  // namespace tovra::approval
