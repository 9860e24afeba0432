#include "internal/crypto/leaf_cache.h"

#include <mutex>

#include "internal/crypto/name_constraints.h"

namespace tovra::crypto {

CertCache::CertCache(CARef ca, clock::Clock& clock, ValidityLatch latch)
    : ca_(std::move(ca)), clock_(clock), latch_(std::move(latch)) {}

bool CertCache::IsStale(const LeafCert* leaf) const {
  if (leaf == nullptr || !leaf->leaf) return true;
  return clock_.Now().wall + kLeafStaleWithin > leaf->not_after;
}

void CertCache::TouchLocked(Entry& entry) { order_.splice(order_.end(), order_, entry.pos); }

Result<LeafRef> CertCache::GetOrCreate(std::string_view host) {
  if (!ca_) return Fail("no CA loaded");
  const auto now = clock_.Now().wall;
  if (auto s = ca_->ValidityError(now); !s) {
    if (latch_ && Is(s.error(), kErrCAOutsideValidity)) latch_(s.error());
    return Fail(s.error());
  }
  const std::string key(host);
  {
    std::shared_lock lock(mu_);
    auto it = certs_.find(key);
    if (it != certs_.end() && !IsStale(it->second.leaf.get())) {
      lock.unlock();
      std::unique_lock wlock(mu_);
      // The entry may have been evicted or replaced between the two locks.
      auto again = certs_.find(key);
      if (again != certs_.end()) {
        TouchLocked(again->second);
        ++hits_;
        return again->second.leaf;
      }
    }
  }
  std::unique_lock lock(mu_);
  auto it = certs_.find(key);
  if (it != certs_.end() && !IsStale(it->second.leaf.get())) {
    ++hits_;
    return it->second.leaf;
  }
  auto minted = ca_->GenerateLeafCert(host, now);
  if (!minted) return Fail(minted.error());
  ++misses_;
  auto leaf = std::make_shared<const LeafCert>(std::move(*minted));
  if (it == certs_.end()) {
    order_.push_back(key);
    certs_.emplace(key, Entry{leaf, std::prev(order_.end())});
  } else {
    it->second.leaf = leaf;  // a replaced stale leaf keeps its place
  }
  if (certs_.size() > kLeafCacheMax) {
    for (std::size_t i = 0; i < kLeafCacheEvict && !order_.empty(); ++i) {
      certs_.erase(order_.front());
      order_.pop_front();
    }
  }
  return leaf;
}

bool CertCache::Permits(std::string_view host) const {
  if (!ca_ || ca_->Cert() == nullptr) return true;
  const std::vector<std::string>& names = ca_->PermittedDNSDomains();
  if (names.empty()) return true;
  return HostPermittedBy(names, host);
}

CertCache::Stats CertCache::GetStats() const {
  std::shared_lock lock(mu_);
  return Stats{hits_, misses_, certs_.size()};
}

}  // namespace tovra::crypto
