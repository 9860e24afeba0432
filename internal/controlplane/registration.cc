#include "internal/controlplane/registration.h"

#include <fmt/format.h>

#include "internal/config/rotate.h"
#include "internal/filemode/filemode.h"
#include "internal/log/log.h"
#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"
#include "internal/safeopen/safeopen.h"
#include "internal/safewrite/safewrite.h"
#include "internal/secfile/secfile.h"
#include "internal/textfmt/duration.h"
#include "internal/textfmt/space.h"

namespace tovra::controlplane {
namespace {

bool IsPinMismatch(const Error& err) { return As<cloud::TenantPinMismatchError>(err) != nullptr; }

bool BootstrapSource(std::string_view s) { return s == "env" || s == "managed_pref"; }

}  // namespace

std::string ReadIdentityFile(const std::string& path) {
  auto text = safeopen::ReadFileNoFollow(path, 4096);
  if (!text) return {};
  return std::string(textfmt::TrimSpace(*text));
}

RegistrationService::RegistrationService(Registrar& client, RegistrationOptions options)
    : client_(client),
      opts_(std::move(options)),
      clock_(opts_.clock != nullptr ? *opts_.clock : clock::System()) {
  machine_id_path_ = paths::Join({opts_.data_dir, std::string(kMachineIDFile)});
  org_id_path_ = paths::Join({opts_.data_dir, std::string(kOrgIDFile)});
  config_path_ = opts_.config_path.empty() ? paths::Join({paths::ConfigDir(), "config.yaml"}) : opts_.config_path;
  if (!opts_.sleep) opts_.sleep = RealSleep();
  if (!opts_.persist_token) opts_.persist_token = config::RotateToken;

  if (std::string id = ReadIdentityFile(machine_id_path_); !id.empty()) {
    {
      std::lock_guard lock(mu_);
      cloud_uuid_ = id;
    }
    client_.SetCloudUUID(id);
    registered_ = true;
    log::Info("loaded persisted machine ID: {}", id);
  }
  if (std::string org = ReadIdentityFile(org_id_path_); !org.empty()) {
    client_.SetOrgID(org);
    if (auto st = secfile::Secure(org_id_path_); !st) {
      log::Warn("tenant pin: could not restrict {} to the daemon's identity: {}", org_id_path_, st.error());
    }
  }
  if (!registered_) {
    auto r = Attempt();
    const bool refused = NoteAttempt(r ? std::nullopt : std::optional<Error>(r.error()));
    if (!r) {
      if (refused) {
        log::Error(
            "fleet registration refused: {}. This host will not register with this deploy token; it asks once every "
            "{} in case the platform's answer changes",
            r.error(), textfmt::FormatDuration(kRefusalRecheck));
      } else {
        log::Warn("fleet registration failed (will retry in background): {}", r.error());
      }
    } else {
      OnRegistered(*r, /*retry=*/false);
    }
  }
  if (registered_) ready_.Raise();
}

RegistrationService::~RegistrationService() { Stop(); }

Result<cloud::RegisterResult> RegistrationService::Attempt() {
  // Admission: no tenant pin in this build, so every answer is admitted.
  return client_.Register(opts_.version);
}

bool RegistrationService::NoteAttempt(const std::optional<Error>& err) {
  std::lock_guard lock(mu_);
  ++attempts_;
  const bool mismatch = err && IsPinMismatch(*err);
  const bool made_refused = mismatch && !pin_mismatch_;
  pin_mismatch_ = mismatch;
  if (err) {
    last_err_ = *err;
    last_status_ = cloud::StatusCode(*err);
    last_err_at_ = clock_.Now().wall;
  } else {
    last_err_.reset();
    last_status_ = 0;
    last_err_at_ = {};
  }
  return made_refused;
}

void RegistrationService::OnRegistered(const cloud::RegisterResult& r, bool retry) {
  const std::string id = client_.CloudUUID();
  {
    std::lock_guard lock(mu_);
    cloud_uuid_ = id;
  }
  registered_ = true;
  if (retry) {
    log::Info("registered with fleet (retry succeeded): machine={}", id);
  } else {
    log::Info("registered with fleet: machine={}", id);
  }
  if (auto st = PersistMachineID(id); !st) {
    if (retry) {
      log::Warn("failed to persist machine ID: {}", st.error());
    } else {
      log::Warn("failed to persist machine ID (will retry): {}", st.error());
    }
  }
  RotateServiceToken(r);
  AdoptOrg(r);
}

Status RegistrationService::PersistMachineID(const std::string& id) {
  if (auto st = filemode::MkdirAll(opts_.data_dir, 0755); !st) return Fail(Wrap(st.error(), "mkdir " + opts_.data_dir));
  // Synced: the machine's identity must survive a power cut, or the next
  // start registers a second machine.
  if (auto st = safewrite::WriteFileAtomicSync(machine_id_path_, id, 0600); !st) {
    return Fail(Wrap(st.error(), "write " + machine_id_path_));
  }
  return {};
}

void RegistrationService::RotateServiceToken(const cloud::RegisterResult& r) {
  if (r.service_token.empty()) {
    if (BootstrapSource(opts_.token_source)) {
      log::Warn(
          "platform returned no service token; this host will keep presenting the shared bootstrap token (source={}) "
          "on every boot — rotate it after rollout",
          opts_.token_source);
    }
    return;
  }
  client_.SetToken(r.service_token);
  if (auto st = opts_.persist_token(config_path_, r.service_token, client_.APIURL()); !st) {
    const std::string text = fmt::format("service token not persisted to {}: {}", config_path_, st.error().Text());
    {
      std::lock_guard lock(mu_);
      token_persist_err_ = text;
    }
    log::Error(
        "post-registration token rotation: {}; the daemon is using the service token in memory only — after a restart "
        "it will present a REVOKED install token and every heartbeat and event push will fail with 401",
        text);
    return;
  }
  {
    std::lock_guard lock(mu_);
    token_persist_err_.clear();
  }
  log::Info("post-registration token rotation complete");
  if (BootstrapSource(opts_.token_source)) {
    bootstrap_exchanged_ = true;
    log::Info(
        "bootstrap deploy token (source={}) exchanged for a machine service token persisted to {} (0600); the "
        "bootstrap copy is no longer read on this host — rotate or remove it from the MDM payload",
        opts_.token_source, config_path_);
  }
}

void RegistrationService::AdoptOrg(const cloud::RegisterResult& r) {
  if (r.org_id.empty()) return;
  client_.SetOrgID(r.org_id);
  Status st = safewrite::WriteFileAtomicSync(org_id_path_, r.org_id, 0600);
  if (st) st = secfile::Secure(org_id_path_);
  if (!st) {
    log::Warn(
        "failed to persist org ID to {}: {} (device-key token refresh will be unavailable after a restart until this "
        "host re-registers; the config token is unaffected)",
        org_id_path_, st.error());
  }
}

std::string RegistrationService::CloudUUID() const {
  std::lock_guard lock(mu_);
  return cloud_uuid_;
}

RegistrationState RegistrationService::State() const {
  std::lock_guard lock(mu_);
  RegistrationState s;
  s.registered = registered_.load();
  s.attempts = attempts_;
  s.last_error = last_err_;
  s.last_status = last_status_;
  s.last_error_at = last_err_at_;
  if (pin_mismatch_) {
    s.refusal = "tenant_pin_mismatch";
    s.retry_every = kRefusalRecheck;
  }
  return s;
}

std::string RegistrationService::TokenPersistError() const {
  std::lock_guard lock(mu_);
  return token_persist_err_;
}

std::chrono::nanoseconds RegistrationService::RetryDelay(const std::optional<Error>& err,
                                                         std::chrono::nanoseconds prev) const {
  bool mismatch = false;
  {
    std::lock_guard lock(mu_);
    mismatch = pin_mismatch_;
  }
  if (mismatch || (err && IsPinMismatch(*err))) return kRefusalRecheck;
  if (prev <= std::chrono::nanoseconds(0)) return std::chrono::seconds(5);
  return std::min<std::chrono::nanoseconds>(2 * prev, std::chrono::seconds(60));
}

std::chrono::nanoseconds RegistrationService::Jittered(std::chrono::nanoseconds d) const {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().wall.time_since_epoch()).count();
  const std::int64_t r = ((ns % 100) + 100) % 100;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(d.count()) * (0.8 + 0.4 * r / 100.0)));
}

void RegistrationService::Start() {
  if (loop_.joinable()) return;
  loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

void RegistrationService::Stop() {
  if (!loop_.joinable()) return;
  loop_.request_stop();
  loop_.join();
}

void RegistrationService::Loop(std::stop_token stop) {
  if (registered_) return;
  std::chrono::nanoseconds d = RetryDelay(std::nullopt, std::chrono::nanoseconds(0));
  for (;;) {
    if (!opts_.sleep(stop, Jittered(d))) return;
    auto r = Attempt();
    const bool made_refused = NoteAttempt(r ? std::nullopt : std::optional<Error>(r.error()));
    if (r) {
      OnRegistered(*r, /*retry=*/true);
      ready_.Raise();
      return;
    }
    d = RetryDelay(r.error(), d);
    if (made_refused) {
      log::Error(
          "fleet registration refused: {}. This host will not register with this deploy token; it asks once every {} "
          "in case the platform's answer changes",
          r.error(), textfmt::FormatDuration(kRefusalRecheck));
    } else if (IsPinMismatch(r.error())) {
      log::Warn("fleet registration still refused (409 {}, see the earlier line); next check in {}",
                "tenant_pin_mismatch", textfmt::FormatDuration(d));
    } else {
      log::Warn("fleet registration retry failed: {} (next in {})", r.error(), textfmt::FormatDuration(d));
    }
  }
}

}  // namespace tovra::controlplane
