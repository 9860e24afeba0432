#include <gtest/gtest.h>

#include "internal/behavioral/bloom.h"
#include "internal/behavioral/byte_order.h"
#include "internal/behavioral/hll.h"

namespace tovra::behavioral {
namespace {

TEST(BloomFilter, IsSizedFromItsEstimatesAndNeverForgets) {
  struct Case {
    std::uint64_t n;
    std::uint64_t bits;
  };
  for (const auto& c : {Case{50, 480}, Case{100, 959}, Case{200, 1918}}) {
    const BloomFilter f = BloomFilter::WithEstimates(c.n, 0.01);
    EXPECT_EQ(f.bits(), c.bits);
    EXPECT_EQ(f.hashes(), 7U);
  }
  BloomFilter f = BloomFilter::WithEstimates(200, 0.01);
  for (int i = 0; i < 200; ++i) f.Add("tool-" + std::to_string(i));
  int false_hits = 0;
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(f.Test("tool-" + std::to_string(i)));
  for (int i = 0; i < 10000; ++i) false_hits += f.Test("other-" + std::to_string(i));
  EXPECT_LT(false_hits, 300);  // about 1 % at the sized load
  auto back = BloomFilter::UnmarshalBinary(f.MarshalBinary());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, f);
  BloomFilter g = BloomFilter::WithEstimates(50, 0.01);
  EXPECT_FALSE(g.Merge(f));
  BloomFilter h = BloomFilter::WithEstimates(200, 0.01);
  h.Add("x");
  ASSERT_TRUE(h.Merge(f));
  EXPECT_TRUE(h.Test("tool-7"));
  EXPECT_TRUE(h.Test("x"));
}

TEST(BloomFilter, RefusesAFormWhoseSizeItsBytesDoNotHold) {
  std::string huge;
  bytes::PutBE<std::uint64_t>(huge, std::uint64_t{1} << 62);  // bits
  bytes::PutBE<std::uint64_t>(huge, 7);
  huge.append(16, '\0');
  EXPECT_FALSE(BloomFilter::UnmarshalBinary(huge));
  EXPECT_FALSE(BloomFilter::UnmarshalBinary(std::string(15, '\0')));
  std::string no_hashes;
  bytes::PutBE<std::uint64_t>(no_hashes, 64);
  bytes::PutBE<std::uint64_t>(no_hashes, 0);
  no_hashes.append(8, '\0');
  EXPECT_FALSE(BloomFilter::UnmarshalBinary(no_hashes));
}

TEST(HyperLogLog, EstimatesSparseThenDenseAndMerges) {
  HyperLogLog h;
  EXPECT_TRUE(h.sparse());
  EXPECT_EQ(h.Estimate(), 0U);
  for (int i = 0; i < 1000; ++i) h.Insert("ip-" + std::to_string(i));
  EXPECT_TRUE(h.sparse());
  EXPECT_NEAR(static_cast<double>(h.Estimate()), 1000, 30);
  auto small = HyperLogLog::UnmarshalBinary(h.MarshalBinary());
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, h);
  for (int i = 1000; i < 50000; ++i) h.Insert("ip-" + std::to_string(i));
  EXPECT_FALSE(h.sparse());
  EXPECT_NEAR(static_cast<double>(h.Estimate()), 50000, 2500);
  const std::string dense = h.MarshalBinary();
  EXPECT_EQ(dense.size(), 8U + 16384U);
  EXPECT_LE(dense.size(), 262144U);
  auto back = HyperLogLog::UnmarshalBinary(dense);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
  HyperLogLog other;
  for (int i = 0; i < 1000; ++i) other.Insert("other-" + std::to_string(i));
  ASSERT_TRUE(other.Merge(h));
  EXPECT_NEAR(static_cast<double>(other.Estimate()), 51000, 2600);
}

TEST(HyperLogLog, RefusesAFormWhoseCountItsBytesDoNotHold) {
  HyperLogLog h;
  h.Insert("a");
  std::string form = h.MarshalBinary();
  std::string overlong = form;
  overlong[4] = '\x7f';  // a sparse count far beyond the bytes
  EXPECT_FALSE(HyperLogLog::UnmarshalBinary(overlong));
  std::string wrong_precision = form;
  wrong_precision[1] = 20;
  EXPECT_FALSE(HyperLogLog::UnmarshalBinary(wrong_precision));
  EXPECT_FALSE(HyperLogLog::UnmarshalBinary(form.substr(0, 7)));
}

}  // namespace
}  // namespace tovra::behavioral
