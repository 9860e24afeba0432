#include "internal/behavioral/bloom.h"

#include <cmath>

#include <xxhash.h>

#include "internal/behavioral/byte_order.h"

namespace tovra::behavioral {

BloomFilter BloomFilter::WithEstimates(std::uint64_t n, double p) {
  const double ln2 = std::log(2.0);
  const auto m = static_cast<std::uint64_t>(std::ceil(-static_cast<double>(n) * std::log(p) / (ln2 * ln2)));
  const auto k = static_cast<std::uint64_t>(std::ceil(ln2 * static_cast<double>(m) / static_cast<double>(n)));
  return BloomFilter(m, k);
}

BloomFilter::BloomFilter(std::uint64_t bits, std::uint64_t hashes)
    : bits_(bits == 0 ? 1 : bits), hashes_(hashes == 0 ? 1 : hashes), words_((bits_ + 63) / 64, 0) {}

namespace {
// Double hashing over the two halves of the item's 128-bit XXH3 hash.
struct Probe {
  std::uint64_t a, b;
  explicit Probe(std::string_view item) {
    const XXH128_hash_t h = XXH3_128bits(item.data(), item.size());
    a = h.low64;
    b = h.high64 | 1;
  }
  std::uint64_t Bit(std::uint64_t i, std::uint64_t m) const { return (a + i * b) % m; }
};
}  // namespace

void BloomFilter::Add(std::string_view item) {
  if (words_.empty()) return;
  const Probe p(item);
  for (std::uint64_t i = 0; i < hashes_; ++i) {
    const std::uint64_t bit = p.Bit(i, bits_);
    words_[bit / 64] |= std::uint64_t{1} << (bit % 64);
  }
}

bool BloomFilter::Test(std::string_view item) const {
  if (words_.empty()) return false;
  const Probe p(item);
  for (std::uint64_t i = 0; i < hashes_; ++i) {
    const std::uint64_t bit = p.Bit(i, bits_);
    if ((words_[bit / 64] & (std::uint64_t{1} << (bit % 64))) == 0) return false;
  }
  return true;
}

Status BloomFilter::Merge(const BloomFilter& other) {
  if (bits_ != other.bits_ || hashes_ != other.hashes_) {
    return Fail("behavioral: bloom filters of different sizes cannot be merged");
  }
  for (std::size_t i = 0; i < words_.size(); ++i) words_[i] |= other.words_[i];
  return {};
}

std::string BloomFilter::MarshalBinary() const {
  std::string out;
  out.reserve(16 + 8 * words_.size());
  bytes::PutBE(out, bits_);
  bytes::PutBE(out, hashes_);
  for (std::uint64_t w : words_) bytes::PutBE(out, w);
  return out;
}

Result<BloomFilter> BloomFilter::UnmarshalBinary(std::string_view data) {
  if (data.size() < 16) return Fail("behavioral: bloom data too short");
  const unsigned char* p = bytes::U(data);
  const auto bits = bytes::GetBE<std::uint64_t>(p);
  const auto hashes = bytes::GetBE<std::uint64_t>(p + 8);
  if (bits == 0 || hashes == 0 || hashes > 64) return Fail("behavioral: bloom header is invalid");
  const std::uint64_t words = (bits + 63) / 64;
  if (words > (data.size() - 16) / 8 || data.size() - 16 != words * 8) {
    return Fail("behavioral: bloom bit array does not match its size");
  }
  BloomFilter f(bits, hashes);
  for (std::uint64_t i = 0; i < words; ++i) f.words_[i] = bytes::GetBE<std::uint64_t>(p + 16 + 8 * i);
  return f;
}

}  // namespace tovra::behavioral
