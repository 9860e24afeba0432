// The daemon's per-home cache of Codex's own hooks/list answer: refreshed in
// the background (at most one refresh per home, at most one start per 60 s),
// fresh for 600 s while hooks.json and config.toml keep their stamps, and
// invalidated wholesale when a Codex session starts. No hook frame ever
// waits for Codex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/codexhooks/probe.h"
#include "internal/errors/error.h"
#include "internal/task/context.h"

namespace tovra::codexhooks {

inline constexpr std::chrono::seconds kTrustFresh{600};
inline constexpr std::chrono::seconds kTrustKickEvery{60};
inline constexpr std::chrono::seconds kTrustRefreshTimeout{15};

struct FileStamp {
  bool exists = false;
  std::chrono::system_clock::time_point mtime{};
  std::int64_t size = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp StatCodexFile(const std::string& path);

struct TrustCacheOptions {
  // hooks/list for a home; ListHooksForHome over the harness binary in the daemon.
  std::function<Result<std::vector<HookEntry>>(const task::Context&, std::string_view home)> list;
  std::function<FileStamp(const std::string&)> stat = StatCodexFile;
  clock::Clock* clock = nullptr;  // null: the system clock
  // Runs a refresh on a task of its own; empty: a detached thread.
  std::function<void(std::function<void()>)> spawn;
};

class TrustCache : public std::enable_shared_from_this<TrustCache> {
 public:
  static std::shared_ptr<TrustCache> Create(TrustCacheOptions o);

  // The last good answer when it is fresh; otherwise nothing, after kicking
  // a refresh when one is due.
  std::optional<std::vector<HookEntry>> Lookup(std::string_view home);
  // Every home's answer is forgotten; a refresh in flight is discarded.
  void InvalidateAll();

 private:
  explicit TrustCache(TrustCacheOptions o);
  struct Entry {
    FileStamp hooks, config;
    std::vector<HookEntry> entries;
    std::chrono::steady_clock::time_point fetched_at{};
    bool fetched = false;
    bool refreshing = false;
    std::optional<std::chrono::steady_clock::time_point> last_kick;
    std::uint64_t gen = 0;
  };
  void KickLocked(const std::string& home, const std::shared_ptr<Entry>& e, std::chrono::steady_clock::time_point now);
  void Refresh(const std::string& home, const std::shared_ptr<Entry>& e, std::uint64_t gen);
  std::pair<FileStamp, FileStamp> Stamps(const std::string& home) const;

  TrustCacheOptions o_;
  clock::Clock* clock_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> homes_;
};

}  // namespace tovra::codexhooks
