// The approval platform: the operating-system services that the approval
// runtime and the tray-helper channel use, as one record of interfaces. Slots
// that no platform fills refuse with kErrNotSupported. This build registers
// its stand-in (host_platform.h) at start; container run mode is not part of
// this build, so nothing replaces the session source.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/approval/broker.h"
#include "internal/approval/pipe/transport.h"
#include "internal/approval/presence/key_store.h"
#include "internal/errors/error.h"
#include "internal/hookpipe/hookpipe.h"

namespace tovra::approval::platform {

inline constexpr Sentinel kErrNotSupported{"approval: not supported on this platform yet"};

struct ApprovalIdentity {
  std::string os_user, display_name, session_id, peer_key;
};
struct ApprovalSession {
  std::string id, console_user, display_name;
};

struct Listening {
  std::shared_ptr<pipe::Listener> listener;
  std::function<void()> stop;  // may be empty
};

class ApprovalListener {
 public:
  virtual ~ApprovalListener() = default;
  virtual Result<Listening> ListenApproval(std::string_view endpoint) = 0;
};
class PeerVerifier {
 public:
  virtual ~PeerVerifier() = default;
  virtual Result<ApprovalIdentity> VerifyApprovalPeer(const std::shared_ptr<pipe::Conn>& c) = 0;
};
class SessionSource {
 public:
  virtual ~SessionSource() = default;
  virtual bool ActiveUnlocked(std::string_view session_id) = 0;
  virtual Result<ApprovalSession> SessionForPID(std::int64_t pid) = 0;
};
class HookPeerIdentifier {
 public:
  virtual ~HookPeerIdentifier() = default;
  // The hook connection's accept-time identity and the peer snapshot's pid.
  virtual Result<PeerCred> HookPeerCred(const hookpipe::PeerIdentity& conn_identity, std::int64_t snapshot_pid) = 0;
};

using EnrollAttested = std::function<bool(const ApprovalIdentity& id, std::string_view alg, std::string_view pub,
                                          std::string_view attestation)>;

struct ApprovalPlatform {
  std::shared_ptr<ApprovalListener> listener;
  std::shared_ptr<PeerVerifier> peers;
  std::shared_ptr<SessionSource> sessions;
  std::shared_ptr<HookPeerIdentifier> hook_peers;
  // Presence verifiers for algorithms other than ES256 and RS256.
  std::map<std::string, std::shared_ptr<PresenceVerifier>, std::less<>> presence;
  EnrollAttested enroll_attested;  // may be empty
  bool require_attested = false;

  // Each absent interface takes its unsupported default.
  ApprovalPlatform WithDefaults() const;
};

using Registration = std::function<void(ApprovalPlatform&)>;
void RegisterApprovalPlatform(Registration fn);
// Tests: forgets every registration.
void ResetApprovalPlatformForTest();
// The unsupported defaults, then each registration in order, then defaults
// for what is still absent.
ApprovalPlatform DefaultApprovalPlatform();

// `\\.\pipe\tovra-approval` for a pipe hook endpoint, else "approval.sock"
// beside the hook endpoint's file.
std::string ApprovalEndpointFor(std::string_view hook_endpoint);

// The broker's presence verifier over the key store and the platform's
// extra verifiers.
class PresenceRegistry final : public PresenceVerifier {
 public:
  PresenceRegistry(std::shared_ptr<presence::KeyStore> keys,
                   std::map<std::string, std::shared_ptr<PresenceVerifier>, std::less<>> extra)
      : keys_(std::move(keys)), extra_(std::move(extra)) {}
  Result<std::string> VerifyAllow(std::string_view console_user, std::string_view request_id,
                                  std::string_view challenge, TimePoint expires, TimePoint now,
                                  const Proof& proof) override;

 private:
  std::shared_ptr<presence::KeyStore> keys_;
  std::map<std::string, std::shared_ptr<PresenceVerifier>, std::less<>> extra_;
};

}  // namespace tovra::approval::platform
