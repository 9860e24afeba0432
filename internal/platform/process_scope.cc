#include "internal/platform/process_scope.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "internal/platform/process_stat.h"

namespace tovra::platform {
namespace {

constexpr int kScopeGenerations = 64;

}  // namespace

std::optional<int> ProcessScopePID() {
  const char* v = std::getenv(kProcessScopeEnv);
  if (v == nullptr || *v == '\0') return std::nullopt;
  const std::string_view s(v);
  int pid = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  if (ec != std::errc() || p != s.data() + s.size() || pid <= 0) return std::nullopt;
  return pid;
}

bool DescendsFrom(int pid, int ancestor, const std::function<int(int)>& parent_of) {
  int p = pid;
  for (int i = 0; i < kScopeGenerations; ++i) {
    const int up = parent_of(p);
    if (up == ancestor) return true;
    if (up <= 1 || up == p) return false;
    p = up;
  }
  return false;
}

bool InProcessScope(int pid) {
  const std::optional<int> scope = ProcessScopePID();
  if (!scope) return true;
  if (pid <= 1 || pid == *scope) return false;
  return DescendsFrom(pid, *scope, [](int p) {
    auto st = ReadProcessStat(p);
    return st ? st->ppid : 0;
  });
}

}  // namespace tovra::platform
