// The registration service: registers the machine once, keeps the cloud id
// in machine.id and the org in org.id of the data folder, adopts the service
// token the answer hands over, and retries in the background until it has an
// identity. Its readiness gates the heartbeat, the token refresh and the
// rotation service.
//
// No tenant pin exists in this build: every answer is admitted and its org
// adopted.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/clock/clock.h"
#include "internal/controlplane/ports.h"
#include "internal/controlplane/wait.h"
#include "internal/errors/error.h"

namespace tovra::controlplane {

inline constexpr std::chrono::hours kRefusalRecheck{1};
inline constexpr std::string_view kMachineIDFile = "machine.id";
inline constexpr std::string_view kOrgIDFile = "org.id";

struct RegistrationState {
  bool registered = false;
  int attempts = 0;
  std::optional<Error> last_error;
  int last_status = 0;
  std::chrono::system_clock::time_point last_error_at{};
  std::string refusal;
  std::chrono::nanoseconds retry_every{0};
};

struct RegistrationOptions {
  std::string version;
  std::string data_dir;
  std::string config_path;   // "": config.yaml of the machine-wide configuration folder
  std::string token_source;  // "file", "env", "managed_pref" or ""
  clock::Clock* clock = nullptr;
  SleepFn sleep;  // empty: a real sleep
  // Writes the successor token into the configuration file; empty:
  // config::RotateToken.
  std::function<Status(const std::string& path, std::string_view token, std::string_view api_url)> persist_token;
};

class RegistrationService {
 public:
  // Reads the persisted identity and, without one, makes the first attempt.
  RegistrationService(Registrar& client, RegistrationOptions options);
  ~RegistrationService();
  RegistrationService(const RegistrationService&) = delete;
  RegistrationService& operator=(const RegistrationService&) = delete;

  void Start();
  void Stop();

  const Readiness& Ready() const { return ready_; }
  bool IsRegistered() const { return registered_.load(); }
  std::string CloudUUID() const;
  RegistrationState State() const;
  std::string TokenPersistError() const;
  bool BootstrapExchanged() const { return bootstrap_exchanged_.load(); }
  const std::string& ConfigPath() const { return config_path_; }
  // The delays the retry loop would choose (tests read them).
  std::chrono::nanoseconds RetryDelay(const std::optional<Error>& err, std::chrono::nanoseconds prev) const;

 private:
  Result<cloud::RegisterResult> Attempt();
  bool NoteAttempt(const std::optional<Error>& err);
  void OnRegistered(const cloud::RegisterResult& r, bool retry);
  Status PersistMachineID(const std::string& id);
  void RotateServiceToken(const cloud::RegisterResult& r);
  void AdoptOrg(const cloud::RegisterResult& r);
  void Loop(std::stop_token stop);
  std::chrono::nanoseconds Jittered(std::chrono::nanoseconds d) const;

  Registrar& client_;
  RegistrationOptions opts_;
  clock::Clock& clock_;
  std::string config_path_;
  std::string machine_id_path_;
  std::string org_id_path_;
  Readiness ready_;
  std::atomic<bool> registered_{false};
  std::atomic<bool> bootstrap_exchanged_{false};
  mutable std::mutex mu_;  // cloud_uuid_, token_persist_err_ and the ledger
  std::string cloud_uuid_;
  std::string token_persist_err_;
  int attempts_ = 0;
  std::optional<Error> last_err_;
  int last_status_ = 0;
  std::chrono::system_clock::time_point last_err_at_{};
  bool pin_mismatch_ = false;
  std::jthread loop_;
};

// Reads a small identity file trimmed of white space; "" when absent or blank.
std::string ReadIdentityFile(const std::string& path);

}  // namespace tovra::controlplane
