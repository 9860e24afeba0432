#include "internal/approval/platform/platform.h"

#include <mutex>
#include <vector>

#include "internal/approval/pipe/transport.h"
#include "internal/approval/presence/verify.h"
#include "internal/approval/presence_verifier.h"
#include "pkg/hookwire/address.h"

namespace tovra::approval::platform {

namespace {

class NoListener final : public ApprovalListener {
 public:
  Result<Listening> ListenApproval(std::string_view) override { return Fail(Error(kErrNotSupported)); }
};
class NoPeers final : public PeerVerifier {
 public:
  Result<ApprovalIdentity> VerifyApprovalPeer(const std::shared_ptr<pipe::Conn>&) override {
    return Fail(Error(kErrNotSupported));
  }
};
class NoSessions final : public SessionSource {
 public:
  bool ActiveUnlocked(std::string_view) override { return false; }
  Result<ApprovalSession> SessionForPID(std::int64_t) override { return Fail(Error(kErrNotSupported)); }
};
class NoHookPeers final : public HookPeerIdentifier {
 public:
  Result<PeerCred> HookPeerCred(const hookpipe::PeerIdentity&, std::int64_t) override {
    return Fail(Error(kErrNotSupported));
  }
};

std::mutex& RegMu() {
  static std::mutex mu;
  return mu;
}
std::vector<Registration>& Regs() {
  static std::vector<Registration> v;
  return v;
}

}  // namespace

ApprovalPlatform ApprovalPlatform::WithDefaults() const {
  ApprovalPlatform p = *this;
  if (!p.listener) p.listener = std::make_shared<NoListener>();
  if (!p.peers) p.peers = std::make_shared<NoPeers>();
  if (!p.sessions) p.sessions = std::make_shared<NoSessions>();
  if (!p.hook_peers) p.hook_peers = std::make_shared<NoHookPeers>();
  return p;
}

void RegisterApprovalPlatform(Registration fn) {
  std::lock_guard lock(RegMu());
  Regs().push_back(std::move(fn));
}

void ResetApprovalPlatformForTest() {
  std::lock_guard lock(RegMu());
  Regs().clear();
}

ApprovalPlatform DefaultApprovalPlatform() {
  ApprovalPlatform p = ApprovalPlatform{}.WithDefaults();
  std::vector<Registration> regs;
  {
    std::lock_guard lock(RegMu());
    regs = Regs();
  }
  for (const Registration& r : regs) r(p);
  return p.WithDefaults();
}

std::string ApprovalEndpointFor(std::string_view hook_endpoint) {
  if (hook_endpoint.starts_with("\\\\.\\pipe\\")) return std::string(pipe::kHelperPipe);
  const std::size_t slash = hook_endpoint.rfind('/');
  if (slash == std::string_view::npos) return "approval.sock";
  return std::string(hook_endpoint.substr(0, slash)) + "/approval.sock";
}

Result<std::string> PresenceRegistry::VerifyAllow(std::string_view console_user, std::string_view request_id,
                                                  std::string_view challenge, TimePoint expires, TimePoint now,
                                                  const Proof& proof) {
  if (proof.alg == "ES256" || proof.alg == "RS256") {
    if (!keys_) return Fail(Error(kErrDenyOnly));
    return keys_->VerifyAllow(console_user, request_id, challenge, expires, now, proof);
  }
  auto it = extra_.find(proof.alg);
  if (it == extra_.end() || !it->second) return Fail(Error(presence::kErrUnknownAlgorithm));
  return it->second->VerifyAllow(console_user, request_id, challenge, expires, now, proof);
}

}  // namespace tovra::approval::platform
