#include "internal/divergence/filter.h"

#include <algorithm>

namespace tovra::divergence {

bool EmitDedup::FirstSighting(std::string_view key, std::chrono::system_clock::time_point at) {
  std::lock_guard lock(mu_);
  const std::string k(key);
  if (auto it = seen_.find(k); it != seen_.end()) {
    const auto age = at - it->second;
    if (age < std::chrono::nanoseconds::zero()) {
      // Earlier than the recorded sighting: the window moves back to it.
      it->second = at;
      return false;
    }
    if (age < ttl_) return false;
  }
  if (static_cast<std::int64_t>(seen_.size()) >= cap_) {
    std::erase_if(seen_, [&](const auto& e) { return at - e.second >= ttl_; });
    if (static_cast<std::int64_t>(seen_.size()) >= cap_) return true;
  }
  seen_[k] = at;
  return true;
}

std::size_t EmitDedup::Size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

bool FirstSighting(EmitDedup* filter, std::string_view key, std::chrono::system_clock::time_point at) {
  return filter == nullptr || filter->FirstSighting(key, at);
}

std::string DedupKey(const std::vector<std::string_view>& parts) {
  std::size_t room = 0;
  for (std::string_view p : parts) room += p.size() + 8;
  std::string out;
  out.reserve(room);
  for (std::string_view p : parts) {
    out += std::to_string(p.size());
    out += ':';
    out += p;
  }
  return out;
}

std::string CanonicalTaintSet(std::string_view set) {
  if (set.empty()) return "";
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  for (;;) {
    const std::size_t nl = set.find('\n', at);
    lines.push_back(set.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  if (lines.size() < 2) return std::string(set);
  std::sort(lines.begin(), lines.end());
  std::string out;
  out.reserve(set.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace tovra::divergence
