#include "internal/log/ring.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/log/escape.h"

namespace tovra::log {

Ring::Ring(size_t slots, size_t byte_budget, size_t line_cap)
    : byte_budget_(byte_budget), line_cap_(std::min(line_cap, byte_budget)), slots_(slots) {}

void Ring::DropOldestLocked() {
  bytes_ -= slots_[start_].size();
  std::string().swap(slots_[start_]);  // give the memory back, not just the length
  start_ = (start_ + 1) % slots_.size();
  --count_;
}

void Ring::Append(std::string_view line) {
  std::string text;
  if (line.size() <= line_cap_) {
    text.assign(line);
  } else {
    // The mark's length depends on the count it names; reserve for the widest.
    std::string probe = fmt::format(" [cut: {} bytes omitted]", line.size());
    size_t keep = Utf8CutPoint(line, line_cap_ - probe.size());
    text.reserve(line_cap_);
    text.assign(line.substr(0, keep));
    text += fmt::format(" [cut: {} bytes omitted]", line.size() - keep);
  }
  std::lock_guard lock(mu_);
  if (count_ == slots_.size()) DropOldestLocked();
  while (count_ > 0 && bytes_ + text.size() > byte_budget_) DropOldestLocked();
  size_t pos = (start_ + count_) % slots_.size();
  bytes_ += text.size();
  slots_[pos] = std::move(text);
  ++count_;
}

std::vector<std::string> Ring::Recent(int n) const {
  std::vector<std::string> out;
  if (n <= 0) return out;
  std::lock_guard lock(mu_);
  size_t k = std::min(static_cast<size_t>(n), count_);
  out.reserve(k);
  for (size_t j = count_ - k; j < count_; ++j) out.push_back(slots_[(start_ + j) % slots_.size()]);
  return out;
}

void Ring::Clear() {
  std::lock_guard lock(mu_);
  while (count_ > 0) DropOldestLocked();
  start_ = 0;
}

size_t Ring::Lines() const {
  std::lock_guard lock(mu_);
  return count_;
}

size_t Ring::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace tovra::log
