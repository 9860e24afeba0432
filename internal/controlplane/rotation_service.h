// The device-key rotation service: decides when the device key is old
// enough to rotate (or a rotation is half done) and drives the rotator,
// retrying with back-off; seeds the key's birth time for keys made before
// rotation existed; and reports the rotation in the health record and every
// heartbeat.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "internal/clock/clock.h"
#include "internal/controlplane/wait.h"
#include "internal/errors/error.h"
#include "internal/logthrottle/throttle.h"

namespace tovra::controlplane {

inline constexpr std::chrono::hours kRotationCheck{24};
inline constexpr std::chrono::seconds kRotationFirstBackoff{30};
inline constexpr std::chrono::seconds kRotationMaxBackoff{900};
inline constexpr int kDefaultMaxAgeDays = 90;
inline constexpr int kMinMaxAgeDays = 7;

struct MaxAge {
  std::chrono::nanoseconds age{0};
  bool disabled = false;
};
// 90 days when unset, disabled for 0, at least 7 days (with a warning).
MaxAge ResolveRotationMaxAge(std::optional<std::int64_t> days);

struct RotationServiceOptions {
  std::string data_dir;
  std::optional<std::int64_t> max_age_days;
  clock::Clock* clock = nullptr;
  SleepFn sleep;
  // Uniform in [0, n) for n > 0; empty: the process-wide random source.
  std::function<std::int64_t(std::int64_t n)> random;
};

class RotationService {
 public:
  // rotate: one Rotate of the rotator.
  RotationService(std::function<Status()> rotate, const Readiness& ready, RotationServiceOptions options);
  ~RotationService();
  RotationService(const RotationService&) = delete;
  RotationService& operator=(const RotationService&) = delete;

  void Start();
  void Stop();

  // Health record key "device_key"; nullopt without tovra.key.
  std::optional<std::string> HealthBlock() const;
  // Heartbeat request key "device_key"; nullopt without tovra.key.
  std::optional<std::string> HeartbeatBlock() const;

  bool Due() const;
  void SeedKeyBirth() const;
  std::chrono::nanoseconds jitter() const { return jitter_; }
  const MaxAge& max_age() const { return max_age_; }

 private:
  void Loop(std::stop_token stop);
  bool KeyPresent() const;

  std::function<Status()> rotate_;
  const Readiness& ready_;
  RotationServiceOptions opts_;
  clock::Clock& clock_;
  MaxAge max_age_;
  std::chrono::nanoseconds jitter_{0};
  logthrottle::Throttle fail_throttle_;
  std::jthread loop_;
};

}  // namespace tovra::controlplane
