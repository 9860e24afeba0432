#include "internal/drops/counter.h"

#include <algorithm>
#include <condition_variable>
#include <functional>

namespace tovra::drops {

std::uint64_t LossTotal(const std::map<LayerClass, std::uint64_t>& by_layer_class) {
  std::uint64_t total = 0;
  for (const auto& [lc, n] : by_layer_class) {
    if (lc.cls == Class::kLoss) total += n;
  }
  return total;
}

Counter::Counter(std::shared_ptr<Emitter> emitter, std::chrono::nanoseconds interval,
                 clock::Clock& clk)
    : emitter_(std::move(emitter)),
      interval_(interval > std::chrono::nanoseconds::zero() ? interval : std::chrono::seconds(1)),
      clock_(clk) {}

std::shared_ptr<Counter> New(std::shared_ptr<Emitter> emitter, std::chrono::nanoseconds interval,
                             clock::Clock& clk) {
  return std::make_shared<Counter>(std::move(emitter), interval, clk);
}

Counter::~Counter() {
  // The flush task reads members; it must end before they go.
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
}

void Counter::Start() {
  std::lock_guard lock(life_mu_);
  if (started_ || stopped_) return;
  started_ = true;
  loop_ = std::jthread([this](std::stop_token stop) { Loop(std::move(stop)); });
}

void Counter::Stop() {
  std::unique_lock lock(life_mu_);
  if (stopped_) {
    lock.unlock();
    stop_done_.wait();
    return;
  }
  stopped_ = true;
  const bool was_started = started_;
  lock.unlock();
  if (was_started) {
    // Nothing assigns loop_ once stopped_ is set, so it is read here unlocked.
    loop_.request_stop();
    loop_.join();
  } else {
    Flush();
  }
  stop_done_.count_down();
}

void Counter::Loop(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now() + interval_;
  std::unique_lock lock(m);
  while (!stop.stop_requested()) {
    cv.wait_until(lock, stop, next, [] { return false; });
    if (stop.stop_requested()) break;
    const auto now = std::chrono::steady_clock::now();
    // Like a ticker: keep the period, skip beats missed while busy.
    while (next <= now) next += interval_;
    lock.unlock();
    Tick();
    lock.lock();
  }
  lock.unlock();
  Flush();
}

void Counter::Record(const Reason& reason, std::string_view action_type) {
  RecordN(reason, action_type, 1);
}

std::size_t Counter::Hash(const KeyView& k) {
  const std::hash<std::string_view> h;
  std::size_t out = h(k.layer);
  const auto mix = [&out](std::size_t v) { out ^= v + 0x9e3779b97f4a7c15ULL + (out << 6) + (out >> 2); };
  mix(h(k.reason));
  mix(static_cast<std::size_t>(k.cls));
  mix(h(k.action_type));
  return out;
}

Counter::Cell* Counter::FindCell(const KeyView& k, std::size_t hash) const {
  for (std::size_t i = hash & (kSlots - 1), probes = 0; probes < kSlots; i = (i + 1) & (kSlots - 1), ++probes) {
    Cell* c = slots_[i].load(std::memory_order_acquire);
    if (c == nullptr) return nullptr;
    if (c->hash == hash && c->key.cls == k.cls && c->key.layer == k.layer && c->key.reason == k.reason &&
        c->key.action_type == k.action_type) {
      return c;
    }
  }
  return nullptr;
}

std::string_view Counter::LedgerName(std::string_view layer, std::string_view name) {
  // A layer's name set only grows and stops at the cap, so whether a name
  // counts as itself or as kOtherReason is settled by its first record.
  auto names = layer_names_.find(layer);
  if (names == layer_names_.end()) {
    names = layer_names_.emplace(std::string(layer), std::set<std::string, std::less<>>{}).first;
  }
  if (names->second.contains(name)) return name;
  if (names->second.size() < kMaxReasonNamesPerLayer) {
    names->second.emplace(name);
    return name;
  }
  return kOtherReason;
}

Counter::Cell* Counter::RecordSlow(const KeyView& k, std::size_t hash, std::uint64_t n) {
  std::lock_guard lock(mu_);
  if (Cell* c = FindCell(k, hash)) return c;
  const std::string_view ledger_name = LedgerName(k.layer, k.reason);
  if (cells_.size() >= kMaxCells) {
    auto bucket = overflow_.find(k);
    if (bucket == overflow_.end()) {
      bucket = overflow_
                   .emplace(Key{std::string(k.layer), std::string(k.reason), k.cls, std::string(k.action_type)},
                            Bucket{0, clock_.Now()})
                   .first;
    }
    bucket->second.count += n;
    const LayerClassView lcv{k.layer, k.cls};
    auto cum = overflow_cumulative_.find(lcv);
    if (cum == overflow_cumulative_.end()) {
      cum = overflow_cumulative_.emplace(LayerClass{std::string(k.layer), k.cls}, 0).first;
    }
    cum->second += n;
    const ReasonKeyView rkv{k.layer, ledger_name, k.cls};
    auto by = overflow_by_reason_.find(rkv);
    if (by == overflow_by_reason_.end()) {
      by = overflow_by_reason_.emplace(ReasonKey{std::string(k.layer), std::string(ledger_name), k.cls}, 0).first;
    }
    by->second += n;
    overflow_total_ += n;
    return nullptr;
  }
  auto cell = std::make_unique<Cell>();
  cell->hash = hash;
  cell->key = Key{std::string(k.layer), std::string(k.reason), k.cls, std::string(k.action_type)};
  cell->ledger_name = std::string(ledger_name);
  // Counted before it is published, so a snapshot never shows a key with
  // nothing recorded.
  AddToCell(*cell, n);
  Cell* raw = cell.get();
  cells_.push_back(std::move(cell));
  std::size_t i = hash & (kSlots - 1);
  while (slots_[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & (kSlots - 1);
  slots_[i].store(raw, std::memory_order_release);
  return nullptr;
}

void Counter::AddToCell(Cell& cell, std::uint64_t n) {
  cell.total.fetch_add(n, std::memory_order_relaxed);
  // acq_rel: a collection that takes these units also sees them in total.
  if (cell.count.fetch_add(n, std::memory_order_acq_rel) != 0) return;
  // This record opened the bucket; collections wait for open before they
  // read first_seen.
  const clock::Time now = clock_.Now();
  cell.first_wall.store(now.wall.time_since_epoch().count(), std::memory_order_relaxed);
  cell.first_mono.store(now.mono.time_since_epoch().count(), std::memory_order_relaxed);
  cell.open.store(true, std::memory_order_release);
}

void Counter::RecordN(const Reason& reason, std::string_view action_type, std::uint64_t n) {
  if (n == 0) return;
  std::string_view layer = reason.Layer();
  std::string_view name = reason.Name();
  Class cls = reason.Class();
  if (!reason.Valid()) {
    unclassified_.fetch_add(n, std::memory_order_relaxed);
    if (layer.empty()) layer = kUnclassifiedName;
    if (name.empty()) name = kUnclassifiedName;
    cls = Class::kLoss;
  }
  const KeyView kv{layer, name, cls, action_type};
  const std::size_t hash = Hash(kv);
  Cell* cell = FindCell(kv, hash);
  if (cell == nullptr) cell = RecordSlow(kv, hash, n);
  if (cell != nullptr) AddToCell(*cell, n);
}

Counter::Pending Counter::TakeCell(Cell& cell) {
  // The opener is between raising count and setting open; it holds no lock.
  while (!cell.open.load(std::memory_order_acquire)) std::this_thread::yield();
  Pending p;
  p.key = cell.key;
  p.bucket.first_seen.wall = std::chrono::system_clock::time_point(
      std::chrono::system_clock::duration(cell.first_wall.load(std::memory_order_relaxed)));
  p.bucket.first_seen.mono = std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(cell.first_mono.load(std::memory_order_relaxed)));
  // Cleared before the count is taken: a record that then finds the count
  // zero opens the next bucket and sets open again after this.
  cell.open.store(false, std::memory_order_relaxed);
  p.bucket.count = cell.count.exchange(0, std::memory_order_acq_rel);
  return p;
}

std::size_t Counter::HeldLocked() const {
  std::size_t held = overflow_.size();
  for (const auto& c : cells_) {
    if (c->count.load(std::memory_order_acquire) != 0) ++held;
  }
  return held;
}

std::size_t Counter::Tick() {
  const clock::Time now = clock_.Now();
  const auto hold = interval_ * kHoldIntervals;
  const auto due_now = [&](Class cls, const clock::Time& first_seen) {
    return cls == Class::kLoss || now.mono - first_seen.mono >= hold;
  };
  std::vector<Pending> due;
  {
    std::lock_guard lock(mu_);
    const bool over_cap = HeldLocked() > kHoldCap;
    if (over_cap) hold_cap_flushes_.fetch_add(1, std::memory_order_relaxed);
    for (const auto& c : cells_) {
      if (c->count.load(std::memory_order_acquire) == 0) continue;
      if (!over_cap && c->key.cls != Class::kLoss) {
        // Only collections end a bucket and they hold mu_, so its start
        // stays put between this look and the take.
        while (!c->open.load(std::memory_order_acquire)) std::this_thread::yield();
        const auto first_mono = std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(c->first_mono.load(std::memory_order_relaxed)));
        if (now.mono - first_mono < hold) continue;
      }
      due.push_back(TakeCell(*c));
    }
    for (auto it = overflow_.begin(); it != overflow_.end();) {
      if (over_cap || due_now(it->first.cls, it->second.first_seen)) {
        auto node = overflow_.extract(it++);
        due.push_back(Pending{std::move(node.key()), node.mapped()});
      } else {
        ++it;
      }
    }
  }
  Emit(due, now.wall);
  return due.size();
}

std::size_t Counter::Flush() {
  const clock::Time now = clock_.Now();
  std::vector<Pending> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& c : cells_) {
      if (c->count.load(std::memory_order_acquire) != 0) all.push_back(TakeCell(*c));
    }
    std::map<Key, Bucket, ViewLess> taken;
    taken.swap(overflow_);
    while (!taken.empty()) {
      auto node = taken.extract(taken.begin());
      all.push_back(Pending{std::move(node.key()), node.mapped()});
    }
  }
  if (all.empty()) return 0;
  Emit(all, now.wall);
  return all.size();
}

void Counter::Emit(std::vector<Pending>& pending, std::chrono::system_clock::time_point end) {
  // In key order, as the buckets are held.
  std::sort(pending.begin(), pending.end(),
            [](const Pending& a, const Pending& b) { return ViewLess{}(a.key, b.key); });
  for (const Pending& p : pending) {
    if (emitter_) {
      emitter_->EmitDrop(p.key.layer, p.key.reason, p.key.action_type, p.key.cls, p.bucket.count,
                         p.bucket.first_seen.wall, end);
    }
    // release: a Stats that sees these units flushed sees them recorded.
    total_flushed_.fetch_add(p.bucket.count, std::memory_order_release);
  }
}

drops::Stats Counter::Stats() const {
  drops::Stats s;
  s.total_flushed = total_flushed_.load(std::memory_order_acquire);
  s.unclassified = unclassified_.load(std::memory_order_relaxed);
  s.hold_cap_flushes = hold_cap_flushes_.load(std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  s.total_recorded = overflow_total_;
  for (const auto& c : cells_) s.total_recorded += c->total.load(std::memory_order_relaxed);
  s.pending_buckets = HeldLocked();
  return s;
}

std::map<LayerClass, std::uint64_t> Counter::ByLayerClassLocked() const {
  std::map<LayerClass, std::uint64_t> out(overflow_cumulative_.begin(), overflow_cumulative_.end());
  for (const auto& c : cells_) {
    out[LayerClass{c->key.layer, c->key.cls}] += c->total.load(std::memory_order_relaxed);
  }
  return out;
}

std::map<std::string, std::uint64_t> Counter::DroppedByLayer() const {
  std::map<std::string, std::uint64_t> out;
  std::lock_guard lock(mu_);
  for (const auto& [lc, n] : ByLayerClassLocked()) out[lc.layer] += n;
  return out;
}

std::map<LayerClass, std::uint64_t> Counter::DroppedByLayerClass() const {
  std::lock_guard lock(mu_);
  return ByLayerClassLocked();
}

std::vector<ReasonCount> Counter::DroppedByReason() const {
  std::vector<ReasonCount> rows;
  {
    std::lock_guard lock(mu_);
    std::map<ReasonKey, std::uint64_t, ViewLess> by_reason(overflow_by_reason_.begin(), overflow_by_reason_.end());
    for (const auto& c : cells_) {
      by_reason[ReasonKey{c->key.layer, c->ledger_name, c->key.cls}] += c->total.load(std::memory_order_relaxed);
    }
    rows.reserve(by_reason.size());
    for (const auto& [rk, n] : by_reason) rows.push_back(ReasonCount{rk.layer, rk.reason, rk.cls, n});
  }
  std::sort(rows.begin(), rows.end(), [](const ReasonCount& a, const ReasonCount& b) {
    if (a.layer != b.layer) return a.layer < b.layer;
    if (a.count != b.count) return a.count > b.count;
    if (a.reason != b.reason) return a.reason < b.reason;
    return a.cls < b.cls;
  });
  return rows;
}

}  // namespace tovra::drops
