// The token refresh service: after registration, trades a device-key
// assertion for a machine token and trades again at half of each token's
// life; a durable-token successor offered by an exchange is adopted and
// written to the configuration file.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "internal/clock/clock.h"
#include "internal/controlplane/ports.h"
#include "internal/controlplane/wait.h"
#include "internal/logthrottle/throttle.h"

namespace tovra::controlplane {

inline constexpr std::chrono::seconds kFirstExchangeWait{30};
inline constexpr std::chrono::seconds kMaxExchangeWait{900};
inline constexpr std::chrono::minutes kFailureLogInterval{15};

struct TokenRefreshOptions {
  std::string config_path;  // the registration service's
  clock::Clock* clock = nullptr;
  SleepFn sleep;
  std::function<Status(const std::string& path, std::string_view token, std::string_view api_url)> persist_token;
};

class TokenRefreshService {
 public:
  TokenRefreshService(TokenExchanger& client, const Readiness& ready, TokenRefreshOptions options);
  ~TokenRefreshService();
  TokenRefreshService(const TokenRefreshService&) = delete;
  TokenRefreshService& operator=(const TokenRefreshService&) = delete;

  void Start();
  void Stop();
  std::string TokenPersistError() const;
  // One exchange and the wait it leads to: returns (wait, next) from `wait`.
  std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> Step(std::chrono::nanoseconds wait);

 private:
  void Loop(std::stop_token stop);
  void AdoptSuccessor(const cloud::ExchangeResult& r);

  TokenExchanger& client_;
  const Readiness& ready_;
  TokenRefreshOptions opts_;
  clock::Clock& clock_;
  logthrottle::Throttle fail_throttle_;
  mutable std::mutex mu_;
  std::string token_persist_err_;
  std::jthread loop_;
};

// The first text when not empty, else the second (the health record's
// token-persist probe).
std::function<std::string()> ProbeFirstNonEmpty(std::function<std::string()> a, std::function<std::string()> b);

}  // namespace tovra::controlplane
