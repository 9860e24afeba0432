#include "internal/hookadmit/console_uid.h"

#include <chrono>
#include <mutex>
#include <optional>

namespace tovra::hookadmit {
namespace {

inline constexpr std::chrono::seconds kConsoleUIDCache{2};

struct State {
  std::mutex mu;
  std::function<int()> resolver;
  clock::Clock* clk = nullptr;
  std::optional<std::chrono::steady_clock::time_point> at;
  int value = -1;
};

State& S() {
  static State s;
  return s;
}

}  // namespace

int ResolveConsoleUID() { return -1; }

int ConsoleUID() {
  State& s = S();
  std::lock_guard lock(s.mu);
  clock::Clock& clk = s.clk != nullptr ? *s.clk : clock::System();
  const auto now = clk.Now().mono;
  if (s.at && now - *s.at < kConsoleUIDCache) return s.value;
  s.value = s.resolver ? s.resolver() : ResolveConsoleUID();
  s.at = now;
  return s.value;
}

void SetConsoleUIDResolver(std::function<int()> resolver, clock::Clock* clk) {
  State& s = S();
  std::lock_guard lock(s.mu);
  s.resolver = std::move(resolver);
  s.clk = clk;
  s.at.reset();
}

bool OtelAdmitUID(int) { return false; }

}  // namespace tovra::hookadmit
