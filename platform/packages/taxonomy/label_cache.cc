#include "platform/packages/taxonomy/label_cache.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace tovra::taxonomy::internal {
namespace {

struct Cache {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::string> labels;
};

Cache& TheCache() {
  static auto* c = new Cache;
  return *c;
}

}  // namespace

std::optional<std::string> CachedLabel(std::string_view key) {
  Cache& c = TheCache();
  std::shared_lock lock(c.mu);
  auto it = c.labels.find(std::string(key));
  if (it == c.labels.end()) return std::nullopt;
  return it->second;
}

void StoreLabel(std::string_view key, std::string text) {
  Cache& c = TheCache();
  std::unique_lock lock(c.mu);
  c.labels.insert_or_assign(std::string(key), std::move(text));
}

std::size_t LabelCacheSize() {
  Cache& c = TheCache();
  std::shared_lock lock(c.mu);
  return c.labels.size();
}

void ClearLabelCache() {
  Cache& c = TheCache();
  std::unique_lock lock(c.mu);
  c.labels.clear();
}

}  // namespace tovra::taxonomy::internal
