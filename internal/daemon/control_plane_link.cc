#include "internal/daemon/control_plane_link.h"

#include <cstdlib>

#include "internal/audit/db.h"
#include "internal/audit/lineage.h"
#include "internal/crypto/device_key.h"
#include "internal/daemon/cloud_forwarder.h"
#include "internal/daemon/daemon_build.h"
#include "internal/daemon/health_wiring.h"
#include "internal/daemon/local_mode.h"
#include "internal/log/log.h"
#include "internal/tamper/check.h"

namespace tovra::daemon {
namespace {

constexpr Sentinel kErrNoAuditServer{"device-key rotation: audit API server unavailable"};

bool ControlPlaneRuns(const DaemonParts& parts, const DaemonBuild& b) {
  return parts.cloud_client && !b.run_mode && !LocalModeEnabled();
}

ControlPlaneLink& Link(DaemonParts& parts) {
  if (!parts.control_plane) {
    parts.control_plane = std::make_shared<ControlPlaneLink>();
    parts.control_plane->client = parts.cloud_client;
    parts.control_plane->ports = std::make_unique<controlplane::ClientPorts>(*parts.cloud_client);
  }
  return *parts.control_plane;
}

// The forwarder's total of events enqueued on both lanes; 0 without one.
std::function<std::int64_t()> EventsEnqueued(const std::shared_ptr<EventForwarder>& fwd) {
  auto cloud_fwd = std::dynamic_pointer_cast<CloudEventForwarder>(fwd);
  if (!cloud_fwd) return [] { return std::int64_t{0}; };
  return [cloud_fwd] {
    const auto hot = cloud_fwd->forwarder().Stats(true);
    const auto bulk = cloud_fwd->forwarder().Stats(false);
    return static_cast<std::int64_t>(hot.enqueued + bulk.enqueued);
  };
}

tamper::CheckOptions PostureOptions() {
  tamper::CheckOptions o;
  if (const char* url = std::getenv(kInterceptProbeURLEnv); url != nullptr && *url != '\0') {
    if (auto st = tamper::ProbeRules(url); st) {
      o.probe_url = url;
    } else {
      log::Warn("{} is refused ({}); the intercept probe keeps its own target", kInterceptProbeURLEnv, st.error());
    }
  }
  return o;
}

}  // namespace

void WireRegistration(DaemonParts& parts, const DaemonBuild& b, const std::string& config_file,
                      const std::string& version) {
  if (!ControlPlaneRuns(parts, b)) return;
  ControlPlaneLink& link = Link(parts);
  controlplane::RegistrationOptions ro;
  ro.version = version;
  ro.data_dir = b.data_dir;
  ro.config_path = config_file;
  if (b.config) ro.token_source = b.config->token_source.value;
  link.registration = std::make_shared<controlplane::RegistrationService>(*link.ports, ro);
  parts.registration = std::make_shared<ControlPlaneService<controlplane::RegistrationService>>(link.registration);
  auto reg = link.registration;
  link.registration_probe = [reg] { return reg->State(); };
  link.token_persist_probe = [reg] { return reg->TokenPersistError(); };
  if (parts.cloud_client->SigningPubkey().empty()) return;
  controlplane::TokenRefreshOptions to;
  to.config_path = reg->ConfigPath();
  link.token_refresh = std::make_shared<controlplane::TokenRefreshService>(*link.ports, reg->Ready(), to);
  parts.token_refresh = std::make_shared<ControlPlaneService<controlplane::TokenRefreshService>>(link.token_refresh);
  auto refresh = link.token_refresh;
  link.token_persist_probe = controlplane::ProbeFirstNonEmpty([reg] { return reg->TokenPersistError(); },
                                                              [refresh] { return refresh->TokenPersistError(); });
}

void ResumeInterruptedPromote(DaemonParts& parts, const DaemonBuild& b) {
  // Also in local mode: a signer must never start on a key whose successor
  // the chain already vouches for. A container run holds no device key.
  if (b.run_mode) return;
  auto promoted = cloud::ResumePromoteBeforeSigner(b.data_dir);
  if (!promoted) {
    log::Error(
        "device-key rotation boot-resume could not complete the pending promote (the current key keeps working; "
        "rotation will retry): {}",
        promoted.error());
    return;
  }
  if (!*promoted) return;
  auto pair = crypto::LoadKeyPair(b.data_dir, crypto::ResolveSigningPassphrase(b.data_dir).view());
  if (!pair || !pair->has_value()) {
    log::Error("device-key rotation boot-resume promoted the successor but it did not load back: {}",
               pair ? Error("no key file") : pair.error());
    return;
  }
  auto key = std::make_shared<const crypto::KeyPair>(std::move(**pair));
  parts.device_key = key;
  if (parts.cloud_client) {
    if (auto st = parts.cloud_client->SetDeviceKey(*key); !st) {
      log::Warn("device-key rotation boot-resume: the client refused the promoted key: {}", st.error());
    }
  }
  log::Info("device-key rotation boot-resume: promoted the registered successor before the audit signer was made");
}

void WireDeviceKeyRotation(DaemonParts& parts, const DaemonBuild& b) {
  if (!ControlPlaneRuns(parts, b) || parts.cloud_client->SigningPubkey().empty()) return;
  ControlPlaneLink& link = Link(parts);
  if (!link.registration) return;
  auto rotator = std::make_shared<cloud::Rotator>();
  rotator->client = parts.cloud_client.get();
  rotator->data_dir = b.data_dir;
  rotator->reason = "cadence";
  std::shared_ptr<dashboard::AuditChain> chain = parts.audit_chain;
  std::shared_ptr<cloud::Client> client = parts.cloud_client;
  if (chain && chain->db() != nullptr) {
    // The handoff row is stored and signed by the current (retiring) key
    // before the swap.
    rotator->append_handoff = [chain](const cloud::HandoffPayload& p) -> Status {
      return chain->AppendDeviceKeyHandoff(audit::HandoffRowPayload{p.new_pubkey, p.binding_id, p.reason});
    };
    rotator->has_handoff = [chain](std::string_view binding, std::string_view pub) {
      return chain->HasDeviceKeyHandoff(binding, pub);
    };
    rotator->swap_signer = [chain, client](const crypto::KeyPair& pair) -> Status {
      chain->SwapSigner(pair);
      return client->SetDeviceKey(pair);
    };
  } else {
    rotator->append_handoff = [](const cloud::HandoffPayload&) -> Status { return Fail(Error(kErrNoAuditServer)); };
    rotator->has_handoff = [](std::string_view, std::string_view) -> Result<bool> {
      return Fail(Error(kErrNoAuditServer));
    };
    rotator->swap_signer = [](const crypto::KeyPair&) -> Status { return Fail(Error(kErrNoAuditServer)); };
  }
  link.rotator = rotator;
  controlplane::RotationServiceOptions ro;
  ro.data_dir = b.data_dir;
  if (b.config) ro.max_age_days = b.config->device_key_max_age_days;
  link.rotation = std::make_shared<controlplane::RotationService>([rotator] { return rotator->Rotate(); },
                                                                  link.registration->Ready(), ro);
  parts.device_key_rotation = std::make_shared<ControlPlaneService<controlplane::RotationService>>(link.rotation);
  auto rotation = link.rotation;
  link.device_key_probe = [rotation] { return rotation->HealthBlock(); };
}

void WireHeartbeat(DaemonParts& parts, const DaemonBuild& b, const std::string& version,
                   std::chrono::system_clock::time_point start_time) {
  if (!ControlPlaneRuns(parts, b)) return;
  ControlPlaneLink& link = Link(parts);
  if (!link.registration) return;
  controlplane::HeartbeatDeps d;
  d.client = link.ports.get();
  d.enforcer = parts.enforcer.get();
  d.ready = &link.registration->Ready();
  d.version = version;
  d.start_time = start_time;
  d.events_enqueued = EventsEnqueued(b.forwarder);
  if (auto scanner = parts.process_scanner) d.active_agents = [scanner] { return scanner->ActiveCount(); };
  d.posture = [opts = PostureOptions()] { return tamper::Check(opts); };
  if (b.config && b.config->policy_source.UsePack() && parts.refresh_active_pack) {
    d.refresh_policy = parts.refresh_active_pack;
  }
  if (link.rotation) {
    auto rotation = link.rotation;
    d.device_key = [rotation] { return rotation->HeartbeatBlock(); };
  }
  d.on_tick = parts.hook_lane.unevaluated_tick;
  WireHeartbeatLedger(d, parts.health);
  link.heartbeat = std::make_shared<controlplane::HeartbeatService>(std::move(d));
  parts.heartbeat = std::make_shared<ControlPlaneService<controlplane::HeartbeatService>>(link.heartbeat);
}

}  // namespace tovra::daemon
