#include "platform/packages/taxonomy/label_cache.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "platform/packages/taxonomy/catalog.h"

namespace tovra::taxonomy::internal {
namespace {

struct Cache {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::string, taxonomy::IDHash, std::equal_to<>> labels;
};

Cache& TheCache() {
  static auto* c = new Cache;
  return *c;
}

}  // namespace

bool CachedLabel(std::string_view key, std::string* out) {
  Cache& c = TheCache();
  std::shared_lock lock(c.mu);
  auto it = c.labels.find(key);
  if (it == c.labels.end()) return false;
  out->assign(it->second);
  return true;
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
