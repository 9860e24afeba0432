#include "internal/codexhooks/trust_cache.h"

#include <sys/stat.h>

#include <thread>

#include "internal/hooklog/hooklog.h"

namespace tovra::codexhooks {

FileStamp StatCodexFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  FileStamp s;
  s.exists = true;
  s.mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  s.size = st.st_size;
  return s;
}

std::shared_ptr<TrustCache> TrustCache::Create(TrustCacheOptions o) {
  return std::shared_ptr<TrustCache>(new TrustCache(std::move(o)));
}

TrustCache::TrustCache(TrustCacheOptions o) : o_(std::move(o)), clock_(o_.clock ? o_.clock : &clock::System()) {
  if (!o_.stat) o_.stat = StatCodexFile;
  if (!o_.spawn) o_.spawn = [](std::function<void()> f) { std::thread(std::move(f)).detach(); };
}

std::pair<FileStamp, FileStamp> TrustCache::Stamps(const std::string& home) const {
  return {o_.stat(home + "/.codex/hooks.json"), o_.stat(home + "/.codex/config.toml")};
}

std::optional<std::vector<HookEntry>> TrustCache::Lookup(std::string_view home_view) {
  if (home_view.empty()) return std::nullopt;
  const std::string home(home_view);
  const auto [hooks, config] = Stamps(home);
  const auto now = clock_->Now().mono;
  std::lock_guard lk(mu_);
  std::shared_ptr<Entry>& e = homes_[home];
  if (!e) e = std::make_shared<Entry>();
  if (e->fetched && now - e->fetched_at < kTrustFresh && e->hooks == hooks && e->config == config) {
    return e->entries;
  }
  KickLocked(home, e, now);
  return std::nullopt;
}

void TrustCache::KickLocked(const std::string& home, const std::shared_ptr<Entry>& e,
                            std::chrono::steady_clock::time_point now) {
  if (e->refreshing || (e->last_kick && now - *e->last_kick < kTrustKickEvery)) return;
  e->refreshing = true;
  e->last_kick = now;
  std::weak_ptr<TrustCache> self = weak_from_this();
  const std::uint64_t gen = e->gen;
  o_.spawn([self, home, e, gen] {
    if (auto cache = self.lock()) cache->Refresh(home, e, gen);
  });
}

void TrustCache::Refresh(const std::string& home, const std::shared_ptr<Entry>& e, std::uint64_t gen) {
  // Stamped before asking, so an edit during the call leaves the cache stale.
  const auto [hooks, config] = Stamps(home);
  Result<std::vector<HookEntry>> got =
      o_.list ? o_.list(task::WithTimeout(task::Background(), kTrustRefreshTimeout), home)
              : Result<std::vector<HookEntry>>(Fail("no hooks/list probe in this build"));
  std::lock_guard lk(mu_);
  e->refreshing = false;
  if (!got) {
    e->fetched = false;
    hooklog::Throttled("approval: codex hooks/list for {} failed: {} (holds refuse with codex_trust_unknown)", home,
                       got.error().Text());
    return;
  }
  auto it = homes_.find(home);
  if (it != homes_.end() && it->second == e && e->gen == gen) {
    e->hooks = hooks;
    e->config = config;
    e->entries = std::move(*got);
    e->fetched = true;
    e->fetched_at = clock_->Now().mono;
    return;
  }
  hooklog::Throttled(
      "approval: codex hooks/list for {} answered after an invalidation (a codex SessionStart); the answer is "
      "discarded and holds refuse with codex_trust_unknown until the next refresh",
      home);
}

void TrustCache::InvalidateAll() {
  std::lock_guard lk(mu_);
  for (auto& [home, e] : homes_) {
    e->fetched = false;
    ++e->gen;
  }
}

}  // namespace tovra::codexhooks
