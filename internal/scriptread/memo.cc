#include "internal/scriptread/memo.h"

namespace tovra::scriptread {

Memo::Memo(std::size_t cap, std::size_t max_bytes, std::chrono::nanoseconds ttl, clock::Clock& clock)
    : cap_(cap), max_bytes_(max_bytes), ttl_(ttl), now_(&clock) {}

std::size_t Memo::Bytes(const Memo* memo) {
  if (memo == nullptr) return 0;
  std::lock_guard lock(memo->mu_);
  return memo->bytes_;
}

std::size_t Memo::Len(const Memo* memo) {
  if (memo == nullptr) return 0;
  std::lock_guard lock(memo->mu_);
  return memo->order_.size();
}

void Memo::EvictLocked() {
  const auto now = now_->Now().mono;
  auto drop = [this](Order::iterator it) {
    bytes_ -= it->body.text.size();
    entries_.erase(it->key);
    return order_.erase(it);
  };
  for (auto it = order_.begin(); it != order_.end();) {
    it = now - it->stored > ttl_ ? drop(it) : std::next(it);
  }
  while (!order_.empty() && (order_.size() > cap_ || bytes_ > max_bytes_)) drop(order_.begin());
}

}  // namespace tovra::scriptread
