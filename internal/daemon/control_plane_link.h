// The control-plane services in the hub: registration (step 4), the boot
// resume of an interrupted key promotion (step 9, before the audit signer
// exists), the rotator over the hub's audit chain with the rotation service
// (step 11) and the heartbeat (step 12). Built only outside local mode and
// the container run mode, and only with a cloud client.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/cloud/client.h"
#include "internal/cloud/rotator.h"
#include "internal/controlplane/heartbeat.h"
#include "internal/controlplane/ports.h"
#include "internal/controlplane/registration.h"
#include "internal/controlplane/rotation_service.h"
#include "internal/controlplane/token_refresh.h"
#include "internal/daemon/daemon_parts.h"
#include "internal/daemon/service.h"

namespace tovra::daemon {

struct DaemonBuild;

// The intercept probe's target for tests (it must pass the probe rules).
inline constexpr const char* kInterceptProbeURLEnv = "TOVRA_INTERCEPT_PROBE_URL";

struct ControlPlaneLink {
  std::shared_ptr<cloud::Client> client;
  std::unique_ptr<controlplane::ClientPorts> ports;
  std::shared_ptr<controlplane::RegistrationService> registration;
  std::shared_ptr<controlplane::TokenRefreshService> token_refresh;
  std::shared_ptr<cloud::Rotator> rotator;
  std::shared_ptr<controlplane::RotationService> rotation;
  std::shared_ptr<controlplane::HeartbeatService> heartbeat;
  // For the local API server once it is part of the build.
  std::function<controlplane::RegistrationState()> registration_probe;
  std::function<std::string()> token_persist_probe;
  std::function<std::optional<std::string>()> device_key_probe;
};

// A service of the control plane as the run loop starts and stops it.
template <class T>
class ControlPlaneService final : public Service {
 public:
  explicit ControlPlaneService(std::shared_ptr<T> svc) : svc_(std::move(svc)) {}
  Status Start(const task::Context&) override {
    svc_->Start();
    return {};
  }
  Status Stop() override {
    svc_->Stop();
    return {};
  }

 private:
  std::shared_ptr<T> svc_;
};

// Step 4: the registration service (its first attempt runs here) and, when
// the client holds a signing key, the token refresh service.
void WireRegistration(DaemonParts& parts, const DaemonBuild& b, const std::string& config_file,
                      const std::string& version);

// Step 9, before the audit store and its signer exist (local mode too): a
// promotion whose handoff row is recorded is finished, and the promoted pair
// goes into the hub's device_key and the client, so nothing signs with the
// retired key.
void ResumeInterruptedPromote(DaemonParts& parts, const DaemonBuild& b);

// Step 11: with a signing key on the client, the rotator over the hub's audit
// chain component (its signer swap keeps the policy hash of the rows) and the
// rotation service.
void WireDeviceKeyRotation(DaemonParts& parts, const DaemonBuild& b);

// Step 12: the heartbeat.
void WireHeartbeat(DaemonParts& parts, const DaemonBuild& b, const std::string& version,
                   std::chrono::system_clock::time_point start_time);

}  // namespace tovra::daemon
