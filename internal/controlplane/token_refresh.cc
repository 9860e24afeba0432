#include "internal/controlplane/token_refresh.h"

#include <fmt/format.h>

#include "internal/config/rotate.h"
#include "internal/log/log.h"
#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::controlplane {

TokenRefreshService::TokenRefreshService(TokenExchanger& client, const Readiness& ready, TokenRefreshOptions options)
    : client_(client),
      ready_(ready),
      opts_(std::move(options)),
      clock_(opts_.clock != nullptr ? *opts_.clock : clock::System()),
      fail_throttle_(kFailureLogInterval, clock_) {
  if (opts_.config_path.empty()) opts_.config_path = paths::Join({paths::ConfigDir(), "config.yaml"});
  if (!opts_.sleep) opts_.sleep = RealSleep();
  if (!opts_.persist_token) opts_.persist_token = config::RotateToken;
}

TokenRefreshService::~TokenRefreshService() { Stop(); }

void TokenRefreshService::Start() {
  if (loop_.joinable()) return;
  loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

void TokenRefreshService::Stop() {
  if (!loop_.joinable()) return;
  loop_.request_stop();
  loop_.join();
}

std::string TokenRefreshService::TokenPersistError() const {
  std::lock_guard lock(mu_);
  return token_persist_err_;
}

std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> TokenRefreshService::Step(std::chrono::nanoseconds wait) {
  auto ex = client_.ExchangeAssertion();
  if (!ex) {
    if (auto a = fail_throttle_.Allow(); a.admitted) {
      log::Warn(
          "device-key token exchange failed (staying on the config token, which remains valid; will keep retrying): "
          "{} ({} earlier failures suppressed)",
          ex.error(), a.suppressed);
    }
    return {wait, std::min<std::chrono::nanoseconds>(2 * wait, kMaxExchangeWait)};
  }
  AdoptSuccessor(*ex);
  std::chrono::nanoseconds next_wait = kFirstExchangeWait;
  if (const cloud::EphemeralWindow w = client_.Window(); w.ok) {
    next_wait = cloud::NextRefreshAfter(w.acquired, w.expiry, clock_.Now().wall);
  }
  return {next_wait, kFirstExchangeWait};
}

void TokenRefreshService::Loop(std::stop_token stop) {
  if (!ready_.WaitOrStop(stop)) return;
  std::chrono::nanoseconds wait = kFirstExchangeWait;
  for (;;) {
    auto [now_wait, next] = Step(wait);
    if (!opts_.sleep(stop, now_wait)) return;
    wait = next;
  }
}

void TokenRefreshService::AdoptSuccessor(const cloud::ExchangeResult& r) {
  if (r.service_token.empty()) return;
  client_.SetToken(r.service_token);
  if (auto st = opts_.persist_token(opts_.config_path, r.service_token, client_.APIURL()); !st) {
    const std::string text =
        fmt::format("rotated service token not persisted to {}: {}", opts_.config_path, st.error().Text());
    {
      std::lock_guard lock(mu_);
      token_persist_err_ = text;
    }
    log::Error(
        "half-life service-token rotation: {}; the daemon is using the rotated token in memory only — after a restart "
        "it will present the previous on-disk token, which the platform keeps valid until its original expiry, and "
        "adoption will be re-offered at that credential's next half-life exchange",
        text);
    return;
  }
  {
    std::lock_guard lock(mu_);
    token_persist_err_.clear();
  }
  log::Info(
      "durable service token rotated at half-life: successor persisted to {} (platform expiry {}); the predecessor "
      "stays valid server-side until its own expiry",
      opts_.config_path, textfmt::FormatRFC3339(r.service_token_expires_at));
}

std::function<std::string()> ProbeFirstNonEmpty(std::function<std::string()> a, std::function<std::string()> b) {
  return [a = std::move(a), b = std::move(b)] {
    std::string first = a ? a() : std::string();
    if (!first.empty()) return first;
    return b ? b() : std::string();
  };
}

}  // namespace tovra::controlplane
