#include "internal/controlplane/rotation_service.h"

#include <sys/stat.h>

#include <mutex>
#include <random>

#include "internal/cloud/rotation_state.h"
#include "internal/crypto/device_key.h"
#include "internal/json/writer.h"
#include "internal/log/log.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::controlplane {
namespace {

constexpr std::chrono::hours kDay{24};

std::int64_t ProcessRandom(std::int64_t n) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<std::int64_t>(0, n - 1)(rng);
}

std::string PhaseOrIdle(const std::string& phase) { return phase.empty() ? std::string(cloud::kPhaseIdle) : phase; }

}  // namespace

MaxAge ResolveRotationMaxAge(std::optional<std::int64_t> days) {
  if (!days) return {kDefaultMaxAgeDays * kDay, false};
  if (*days == 0) return {std::chrono::nanoseconds(0), true};
  if (*days >= kMinMaxAgeDays) return {*days * kDay, false};
  log::Warn(
      "device_key_max_age_days={} is below the {}-day floor — clamped: a sub-week cadence is a hot loop against a "
      "fail-closed minting endpoint",
      *days, kMinMaxAgeDays);
  return {kMinMaxAgeDays * kDay, false};
}

RotationService::RotationService(std::function<Status()> rotate, const Readiness& ready, RotationServiceOptions options)
    : rotate_(std::move(rotate)),
      ready_(ready),
      opts_(std::move(options)),
      clock_(opts_.clock != nullptr ? *opts_.clock : clock::System()),
      max_age_(ResolveRotationMaxAge(opts_.max_age_days)),
      fail_throttle_(std::chrono::minutes(15), clock_) {
  if (!opts_.sleep) opts_.sleep = RealSleep();
  if (!opts_.random) opts_.random = ProcessRandom;
  if (!max_age_.disabled) {
    const std::int64_t tenth = max_age_.age.count() / 10;
    if (tenth > 0) jitter_ = std::chrono::nanoseconds(opts_.random(tenth));
  }
}

RotationService::~RotationService() { Stop(); }

void RotationService::Start() {
  if (loop_.joinable()) return;
  loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

void RotationService::Stop() {
  if (!loop_.joinable()) return;
  loop_.request_stop();
  loop_.join();
}

bool RotationService::KeyPresent() const {
  struct stat st {};
  return lstat(crypto::PrivateKeyPath(opts_.data_dir).c_str(), &st) == 0;
}

bool RotationService::Due() const {
  auto loaded = cloud::LoadRotationState(opts_.data_dir);
  if (!loaded.err) {
    const std::string& phase = loaded.state.phase;
    if (!phase.empty() && phase != cloud::kPhaseIdle && phase != cloud::kPhaseBlocked) return true;
    if (!loaded.state.discarded_pending_retire.empty()) return true;
  }
  if (max_age_.disabled) return false;
  if (loaded.err || loaded.state.key_created_at == cloud::Instant{}) return false;
  const auto age = clock_.Now().wall - loaded.state.key_created_at;
  return age >= max_age_.age - jitter_;
}

void RotationService::SeedKeyBirth() const {
  auto loaded = cloud::LoadRotationState(opts_.data_dir);
  if (loaded.err) {
    log::Warn("rotation: cannot read rotation state (rotation delayed, verdicts unaffected): {}", *loaded.err);
    return;
  }
  if (loaded.state.key_created_at != cloud::Instant{}) return;
  struct stat st {};
  if (lstat(crypto::PrivateKeyPath(opts_.data_dir).c_str(), &st) != 0) return;
  cloud::RotationState s = loaded.state;
  s.key_created_at = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (auto saved = cloud::SaveRotationState(opts_.data_dir, s); !saved) {
    log::Warn("rotation: cannot seed key birth time: {}", saved.error());
  }
}

void RotationService::Loop(std::stop_token stop) {
  if (!ready_.WaitOrStop(stop)) return;
  SeedKeyBirth();
  std::chrono::nanoseconds backoff = kRotationFirstBackoff;
  for (;;) {
    std::chrono::nanoseconds wait = kRotationCheck;
    if (Due()) {
      if (auto st = rotate_(); !st) {
        if (auto a = fail_throttle_.Allow(); a.admitted) {
          log::Warn(
              "device-key rotation attempt failed (keeping the current key, which remains fully valid; will retry "
              "with backoff): {} ({} earlier failures suppressed)",
              st.error(), a.suppressed);
        }
        const std::int64_t third = backoff.count() / 3;
        wait = backoff + std::chrono::nanoseconds(third > 0 ? opts_.random(third) : 0);
        backoff = std::min<std::chrono::nanoseconds>(2 * backoff, kRotationMaxBackoff);
      } else {
        backoff = kRotationFirstBackoff;
      }
    }
    if (!opts_.sleep(stop, wait)) return;
  }
}

std::optional<std::string> RotationService::HealthBlock() const {
  if (!KeyPresent()) return std::nullopt;
  json::Writer w;
  w.BeginObject();
  w.Key("rotation");
  w.BeginObject();
  auto loaded = cloud::LoadRotationState(opts_.data_dir);
  if (loaded.err) {
    w.StringField("state", cloud::kPhaseBlocked);
    w.StringField("last_error", "rotation state unreadable: " + loaded.err->Text());
    w.EndObject();
    w.EndObject();
    auto out = w.Finish();
    return out ? std::optional<std::string>(*out) : std::nullopt;
  }
  const cloud::RotationState& s = loaded.state;
  w.StringField("state", PhaseOrIdle(s.phase));
  if (s.last_rotated_at != cloud::Instant{}) w.StringField("last_rotated_at", textfmt::FormatRFC3339(s.last_rotated_at));
  w.StringField("last_error", s.last_error, json::Omit::kEmpty);
  if (max_age_.disabled) w.BoolField("disabled", true);
  w.EndObject();
  if (s.key_created_at != cloud::Instant{}) {
    w.StringField("created_at", textfmt::FormatRFC3339(s.key_created_at));
    const auto hours = std::chrono::duration_cast<std::chrono::hours>(clock_.Now().wall - s.key_created_at).count();
    w.IntField("age_days", hours / 24);
  }
  w.EndObject();
  auto out = w.Finish();
  return out ? std::optional<std::string>(*out) : std::nullopt;
}

std::optional<std::string> RotationService::HeartbeatBlock() const {
  if (!KeyPresent()) return std::nullopt;
  auto loaded = cloud::LoadRotationState(opts_.data_dir);
  if (loaded.err) return std::string(R"({"rotation_state":"blocked"})");
  const cloud::RotationState& s = loaded.state;
  json::Writer w;
  w.BeginObject();
  w.StringField("rotation_state", PhaseOrIdle(s.phase));
  if (s.key_created_at != cloud::Instant{}) {
    const auto hours = std::chrono::duration_cast<std::chrono::hours>(clock_.Now().wall - s.key_created_at).count();
    w.IntField("age_days", hours / 24);
  }
  w.StringField("last_error_class", s.last_error_class, json::Omit::kEmpty);
  w.EndObject();
  auto out = w.Finish();
  return out ? std::optional<std::string>(*out) : std::nullopt;
}

}  // namespace tovra::controlplane
