#include "internal/behavioral/markov.h"

#include <gtest/gtest.h>

#include "internal/behavioral/hash.h"

namespace tovra::behavioral {
namespace {

int UsedSlots(const MarkovChain& m) {
  int n = 0;
  for (const auto& t : m.transitions()) n += t.count != 0;
  return n;
}

TEST(MarkovChain, LearnsTransitionsFromTheSecondAction) {
  MarkovChain m;
  m.Record("A");
  EXPECT_EQ(UsedSlots(m), 0);
  EXPECT_EQ(m.total_count(), 1U);
  m.Record("B");
  EXPECT_EQ(UsedSlots(m), 1);
  EXPECT_DOUBLE_EQ(MarkovChain().Probability("x", "y"), 0.1 / 3.2);
}

TEST(MarkovChain, SurpriseWaitsForFiftyActions) {
  MarkovChain m;
  for (int i = 0; i < 49; ++i) m.Record("A");
  EXPECT_EQ(m.Surprise("anything-new"), 0);
  m.Record("A");
  EXPECT_NEAR(m.Surprise("A"), 1 - 49.1 / 52.2, 1e-9);
  EXPECT_NEAR(m.Surprise("never-seen"), 1 - 0.1 / 52.2, 1e-9);
}

TEST(MarkovChain, MergeReplacesByHashAndKeepsItsOwnLastHash) {
  MarkovChain src;
  for (const char* a : {"a", "b", "c", "a"}) src.Record(a);
  MarkovChain dst;
  dst.Merge(src);
  EXPECT_EQ(dst.total_count(), 4U);
  EXPECT_EQ(dst.last_hash(), 0U);
  EXPECT_EQ(UsedSlots(dst), UsedSlots(src));
  EXPECT_DOUBLE_EQ(dst.Probability("a", "b"), src.Probability("a", "b"));
}

TEST(MarkovChain, ACollisionEvictsTheLeastSeenSlot) {
  // A chain whose 31 slots hold counts of 2 and one slot a count of 1.
  MarkovChain m;
  std::string data = m.MarshalBinary();
  auto put32 = [&](std::size_t off, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) data[off + i] = static_cast<char>(v >> (8 * i));
  };
  for (std::uint32_t i = 0; i < 32; ++i) {
    put32(10 * i, 1000 + i);
    put32(10 * i + 4, i);  // slot ((from >> 16) ^ to) & 31 == i
    data[10 * i + 8] = static_cast<char>(i == 9 ? 1 : 2);
  }
  ASSERT_TRUE(m.UnmarshalBinary(data));
  // A new pair hashed to slot 3, which another pair holds.
  const std::uint32_t from = 77, to = 3;
  ASSERT_EQ(MarkovChain::TransitionSlot(from, to), 3U);
  MarkovChain merged = m;
  MarkovChain one;
  // Build the pair through Merge of a chain holding it at count 1.
  std::string single = one.MarshalBinary();
  for (int i = 0; i < 4; ++i) {
    single[30 + i] = static_cast<char>(from >> (8 * i));
    single[34 + i] = static_cast<char>(to >> (8 * i));
  }
  single[38] = 1;
  ASSERT_TRUE(one.UnmarshalBinary(single));
  merged.Merge(one);
  EXPECT_EQ(merged.transitions()[9].from, from);
  EXPECT_EQ(merged.transitions()[9].to, to);
  EXPECT_EQ(merged.transitions()[9].count, 1);
  EXPECT_EQ(merged.transitions()[3].from, 1003U);
}

}  // namespace
}  // namespace tovra::behavioral
