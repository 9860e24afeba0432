#include "internal/audit/recent_ring.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace tovra::audit {
namespace {

int64_t BodyBytes(const Entry& e) {
  return static_cast<int64_t>((e.arguments_json ? e.arguments_json->size() : 0) +
                              (e.response_json ? e.response_json->size() : 0));
}

}  // namespace

RecentRing::RecentRing(int capacity, int64_t max_bytes)
    : buf_(static_cast<size_t>(std::max(capacity, 1))), max_bytes_(max_bytes) {}

void RecentRing::Add(Entry&& row) {
  const int cap = static_cast<int>(buf_.size());
  const int64_t size = BodyBytes(row);
  std::unique_lock lock(mu_);
  if (n_ == cap) {
    bytes_ -= BodyBytes(buf_[static_cast<size_t>(next_)]);
    evicted_rotation_.fetch_add(1, std::memory_order_relaxed);
  } else {
    ++n_;
  }
  buf_[static_cast<size_t>(next_)] = std::move(row);
  bytes_ += size;
  next_ = (next_ + 1) % cap;
  while (bytes_ > max_bytes_ && n_ >= 2) {
    const int oldest = (next_ - n_ + cap) % cap;
    bytes_ -= BodyBytes(buf_[static_cast<size_t>(oldest)]);
    buf_[static_cast<size_t>(oldest)] = Entry{};
    --n_;
    evicted_bytes_.fetch_add(1, std::memory_order_relaxed);
  }
  total_.fetch_add(1, std::memory_order_relaxed);
}

std::vector<Entry> RecentRing::Last(int n) const {
  if (n <= 0) return {};
  const int cap = static_cast<int>(buf_.size());
  std::shared_lock lock(mu_);
  const int c = std::min(n, n_);
  std::vector<Entry> out;
  out.reserve(static_cast<size_t>(c));
  for (int i = 0; i < c; ++i) out.push_back(buf_[static_cast<size_t>((next_ - c + i + cap) % cap)]);
  return out;
}

RecentRingStats RecentRing::Stats() const {
  RecentRingStats s;
  {
    std::shared_lock lock(mu_);
    s.held = n_;
    s.bytes = bytes_;
  }
  s.total = total_.load(std::memory_order_relaxed);
  s.evicted_bytes = evicted_bytes_.load(std::memory_order_relaxed);
  s.evicted_rotation = evicted_rotation_.load(std::memory_order_relaxed);
  return s;
}

}  // namespace tovra::audit
