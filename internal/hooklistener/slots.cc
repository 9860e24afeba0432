#include "internal/hooklistener/slots.h"

namespace tovra::hooklistener {

SlotTable::SlotTable(int slots, int per_uid_cap)
    : slots_(slots), per_uid_cap_(per_uid_cap), entries_(std::make_unique<Entry[]>(static_cast<std::size_t>(slots))) {}

std::int64_t SlotTable::KeyOf(const hookpipe::PeerIdentity& id) {
  return id.resolved ? static_cast<std::int64_t>(id.uid) : -1;
}

bool SlotTable::TryHold(std::int64_t key) {
  if (key == 0) return true;
  std::lock_guard lock(held_mu_);
  int& n = held_[key];
  if (per_uid_cap_ > 0 && n >= per_uid_cap_) {
    if (n == 0) held_.erase(key);
    return false;
  }
  ++n;
  return true;
}

void SlotTable::Release(std::int64_t key) {
  if (key == 0) return;
  std::lock_guard lock(held_mu_);
  auto it = held_.find(key);
  if (it == held_.end()) return;
  if (--it->second <= 0) held_.erase(it);
}

int SlotTable::Held(std::int64_t key) const {
  std::lock_guard lock(held_mu_);
  auto it = held_.find(key);
  return it == held_.end() ? 0 : it->second;
}

void SlotTable::Begin(int i, hookpipe::Conn* conn, std::int64_t key, std::int64_t accepted_ns) {
  Entry& e = entries_[static_cast<std::size_t>(i)];
  std::lock_guard lock(e.mu);
  e.conn = conn;
  e.key = key;
  e.since.store(accepted_ns, std::memory_order_relaxed);
  e.state.store(key == 0 ? kPastHeader : kAwaitingHeader, std::memory_order_release);
}

bool SlotTable::PastHeader(int i) {
  Entry& e = entries_[static_cast<std::size_t>(i)];
  if (e.state.load(std::memory_order_acquire) == kPastHeader) return true;  // root's
  std::lock_guard lock(e.mu);
  if (e.state.load(std::memory_order_relaxed) == kEvicted) return false;
  e.state.store(kPastHeader, std::memory_order_release);
  return true;
}

void SlotTable::End(int i) {
  Entry& e = entries_[static_cast<std::size_t>(i)];
  std::lock_guard lock(e.mu);
  e.conn = nullptr;
  e.state.store(kIdle, std::memory_order_release);
}

std::optional<SlotTable::Evicted> SlotTable::EvictOldest() {
  // A slot can take a new connection between the scan and the lock; the
  // entry is then younger than it looked, so look again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    int best = -1;
    std::int64_t best_since = 0;
    for (int i = 0; i < slots_; ++i) {
      const Entry& e = entries_[static_cast<std::size_t>(i)];
      if (e.state.load(std::memory_order_acquire) != kAwaitingHeader) continue;
      const std::int64_t since = e.since.load(std::memory_order_relaxed);
      if (best < 0 || since < best_since) {
        best = i;
        best_since = since;
      }
    }
    if (best < 0) return std::nullopt;
    Entry& e = entries_[static_cast<std::size_t>(best)];
    std::lock_guard lock(e.mu);
    if (e.state.load(std::memory_order_relaxed) != kAwaitingHeader ||
        e.since.load(std::memory_order_relaxed) != best_since) {
      continue;
    }
    e.state.store(kEvicted, std::memory_order_release);
    // Close shuts the socket down, which ends the slot's blocking read; the
    // descriptor itself is closed once that read has returned.
    if (e.conn != nullptr) (void)e.conn->Close();
    return Evicted{e.key, best_since};
  }
  return std::nullopt;
}

}  // namespace tovra::hooklistener
