#include "internal/buffer/ring.h"

#include <utility>

namespace tovra::buffer {

Result<std::unique_ptr<Ring>> Ring::Create(int64_t capacity) {
  if (capacity < 1) return Fail(Error(kErrBadCapacity));
  return std::unique_ptr<Ring>(new Ring(static_cast<std::size_t>(capacity)));
}

Ring::Ring(std::size_t capacity) : data_(capacity), cap_(capacity) {}

bool Ring::Push(std::string payload) {
  std::lock_guard lock(mu_);
  const bool full = len_ == cap_;
  if (full) {
    data_[head_] = std::string();
    head_ = (head_ + 1) % cap_;
  } else {
    ++len_;
  }
  data_[tail_] = std::move(payload);
  tail_ = (tail_ + 1) % cap_;
  return full;
}

std::vector<std::string> Ring::Drain() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  if (len_ == 0) return out;
  out.reserve(len_);
  for (std::size_t i = 0; i < len_; ++i) {
    std::string& slot = data_[(head_ + i) % cap_];
    out.push_back(std::move(slot));
    slot = std::string();
  }
  head_ = tail_ = len_ = 0;
  return out;
}

std::size_t Ring::Len() const {
  std::lock_guard lock(mu_);
  return len_;
}

bool Ring::IsFull() const {
  std::lock_guard lock(mu_);
  return len_ == cap_;
}

}  // namespace tovra::buffer
