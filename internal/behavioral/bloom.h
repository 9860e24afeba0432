// A small Bloom filter: sized from an expected item count and a
// false-positive rate; add, test, union and a binary form (the number of
// bits and of hash functions as 64-bit big-endian integers, then the bit
// array as 64-bit big-endian words).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::behavioral {

class BloomFilter {
 public:
  // m = ceil(-n ln p / ln(2)^2) bits, k = ceil(ln(2) m / n) hash functions.
  static BloomFilter WithEstimates(std::uint64_t n, double p);
  BloomFilter() = default;
  BloomFilter(std::uint64_t bits, std::uint64_t hashes);

  void Add(std::string_view item);
  bool Test(std::string_view item) const;
  // Refused unless both have the same bits and hash functions.
  Status Merge(const BloomFilter& other);
  std::string MarshalBinary() const;
  // Refuses a form that does not hold a whole, consistent filter.
  static Result<BloomFilter> UnmarshalBinary(std::string_view data);

  std::uint64_t bits() const { return bits_; }
  std::uint64_t hashes() const { return hashes_; }
  bool operator==(const BloomFilter&) const = default;

 private:
  std::uint64_t bits_ = 0;
  std::uint64_t hashes_ = 0;
  std::vector<std::uint64_t> words_;
};

}  // namespace tovra::behavioral
