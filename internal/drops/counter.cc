#include "internal/drops/counter.h"

#include <algorithm>
#include <condition_variable>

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

void Counter::RecordN(const Reason& reason, std::string_view action_type, std::uint64_t n) {
  if (n == 0) return;
  total_recorded_.fetch_add(n, std::memory_order_relaxed);
  std::string_view layer = reason.Layer();
  std::string_view name = reason.Name();
  Class cls = reason.Class();
  if (!reason.Valid()) {
    unclassified_.fetch_add(n, std::memory_order_relaxed);
    if (layer.empty()) layer = kUnclassifiedName;
    if (name.empty()) name = kUnclassifiedName;
    cls = Class::kLoss;
  }
  const clock::Time now = clock_.Now();

  std::lock_guard lock(mu_);
  const KeyView kv{layer, name, cls, action_type};
  auto bucket = buckets_.find(kv);
  if (bucket == buckets_.end()) {
    bucket = buckets_
                 .emplace(Key{std::string(layer), std::string(name), cls, std::string(action_type)},
                          Bucket{0, now})
                 .first;
  }
  bucket->second.count += n;

  const LayerClassView lcv{layer, cls};
  auto cum = cumulative_.find(lcv);
  if (cum == cumulative_.end()) cum = cumulative_.emplace(LayerClass{std::string(layer), cls}, 0).first;
  cum->second += n;

  auto names = layer_names_.find(layer);
  if (names == layer_names_.end()) {
    names = layer_names_.emplace(std::string(layer), std::set<std::string, std::less<>>{}).first;
  }
  std::string_view ledger_name = name;
  if (!names->second.contains(name)) {
    if (names->second.size() < kMaxReasonNamesPerLayer) {
      names->second.emplace(name);
    } else {
      ledger_name = kOtherReason;
    }
  }
  const ReasonKeyView rkv{layer, ledger_name, cls};
  auto by = by_reason_.find(rkv);
  if (by == by_reason_.end()) {
    by = by_reason_.emplace(ReasonKey{std::string(layer), std::string(ledger_name), cls}, 0).first;
  }
  by->second += n;
}

std::size_t Counter::Tick() {
  const clock::Time now = clock_.Now();
  const auto hold = interval_ * kHoldIntervals;
  std::vector<Pending> due;
  {
    std::lock_guard lock(mu_);
    const bool over_cap = buckets_.size() > kHoldCap;
    if (over_cap) hold_cap_flushes_.fetch_add(1, std::memory_order_relaxed);
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      if (over_cap || it->first.cls == Class::kLoss || now.mono - it->second.first_seen.mono >= hold) {
        auto node = buckets_.extract(it++);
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
  std::map<Key, Bucket, ViewLess> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(buckets_);
  }
  if (taken.empty()) return 0;
  std::vector<Pending> all;
  all.reserve(taken.size());
  while (!taken.empty()) {
    auto node = taken.extract(taken.begin());
    all.push_back(Pending{std::move(node.key()), node.mapped()});
  }
  Emit(all, now.wall);
  return all.size();
}

void Counter::Emit(const std::vector<Pending>& pending, std::chrono::system_clock::time_point end) {
  for (const Pending& p : pending) {
    if (emitter_) {
      emitter_->EmitDrop(p.key.layer, p.key.reason, p.key.action_type, p.key.cls, p.bucket.count,
                         p.bucket.first_seen.wall, end);
    }
    total_flushed_.fetch_add(p.bucket.count, std::memory_order_relaxed);
  }
}

drops::Stats Counter::Stats() const {
  drops::Stats s;
  s.total_recorded = total_recorded_.load(std::memory_order_relaxed);
  s.total_flushed = total_flushed_.load(std::memory_order_relaxed);
  s.unclassified = unclassified_.load(std::memory_order_relaxed);
  s.hold_cap_flushes = hold_cap_flushes_.load(std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  s.pending_buckets = buckets_.size();
  return s;
}

std::map<std::string, std::uint64_t> Counter::DroppedByLayer() const {
  std::map<std::string, std::uint64_t> out;
  std::lock_guard lock(mu_);
  for (const auto& [lc, n] : cumulative_) out[lc.layer] += n;
  return out;
}

std::map<LayerClass, std::uint64_t> Counter::DroppedByLayerClass() const {
  std::lock_guard lock(mu_);
  return std::map<LayerClass, std::uint64_t>(cumulative_.begin(), cumulative_.end());
}

std::vector<ReasonCount> Counter::DroppedByReason() const {
  std::vector<ReasonCount> rows;
  {
    std::lock_guard lock(mu_);
    rows.reserve(by_reason_.size());
    for (const auto& [rk, n] : by_reason_) rows.push_back(ReasonCount{rk.layer, rk.reason, rk.cls, n});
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
