#include "internal/drops/default.h"

#include <atomic>
#include <mutex>

#include "internal/log/log.h"

namespace tovra::drops {
namespace {

constinit std::atomic<Counter*> g_default{nullptr};
constinit std::atomic<bool> g_warned{false};

// Every counter ever installed, so a pointer loaded from g_default stays valid.
struct Installed {
  std::mutex mu;
  std::vector<std::shared_ptr<Counter>> counters;
};

Installed& GetInstalled() {
  static Installed installed;
  return installed;
}

void WarnOnce() {
  if (!g_warned.exchange(true, std::memory_order_relaxed)) {
    log::Warn("drops: Record called before SetDefault; drop metrics will be lost until wired");
  }
}

}  // namespace

void SetDefault(std::shared_ptr<Counter> counter) {
  Counter* raw = counter.get();
  if (counter) {
    Installed& inst = GetInstalled();
    std::lock_guard lock(inst.mu);
    inst.counters.push_back(std::move(counter));
  }
  g_default.store(raw, std::memory_order_release);
}

Counter* Default() { return g_default.load(std::memory_order_acquire); }

void Record(const Reason& reason, std::string_view action_type) {
  RecordN(reason, action_type, 1);
}

void RecordN(const Reason& reason, std::string_view action_type, std::uint64_t n) {
  Counter* c = Default();
  if (c == nullptr) {
    WarnOnce();
    return;
  }
  c->RecordN(reason, action_type, n);
}

Stats DefaultStats() {
  Counter* c = Default();
  return c != nullptr ? c->Stats() : Stats{};
}

std::map<LayerClass, std::uint64_t> DefaultDroppedByLayerClass() {
  Counter* c = Default();
  return c != nullptr ? c->DroppedByLayerClass() : std::map<LayerClass, std::uint64_t>{};
}

std::vector<ReasonCount> DefaultDroppedByReason() {
  Counter* c = Default();
  return c != nullptr ? c->DroppedByReason() : std::vector<ReasonCount>{};
}

void ResetDefaultForTesting() {
  g_default.store(nullptr, std::memory_order_release);
  g_warned.store(false, std::memory_order_relaxed);
}

}  // namespace tovra::drops
