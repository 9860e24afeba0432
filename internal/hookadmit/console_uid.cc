#include "internal/hookadmit/console_uid.h"

#include <chrono>
#include <mutex>
#include <optional>

#include "internal/platform/accounts.h"
#include "internal/platform/build.h"
#include "internal/platform/login_records.h"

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

bool OtelAdmitUID(int uid) { return OtelAdmitUID(uid, platform::kLoginRecordsPath); }

bool OtelAdmitUID(int uid, const std::string& login_records) {
  if (!platform::build().login_records || uid < 0) return false;
  if (uid == 0) return true;
  // Unreadable records admit only root.
  auto users = platform::LoggedInUsers(login_records);
  if (!users) return false;
  for (const std::string& name : *users) {
    if (std::optional<platform::Account> a = platform::AccountByName(name); a && a->uid == static_cast<std::uint32_t>(uid)) {
      return true;
    }
  }
  return false;
}

}  // namespace tovra::hookadmit
