#include "internal/lru/lru_map.h"

#include <gtest/gtest.h>

#include <string>

namespace tovra::lru {
namespace {

TEST(LRUMap, EvictsLeastRecentlyUsed) {
  Map<std::string, int> m(3);
  m.Put("a", 1);
  m.Put("b", 2);
  m.Put("c", 3);
  ASSERT_NE(m.Get("a"), nullptr);  // a is now the most recent
  EXPECT_EQ(m.Put("d", 4), std::optional<std::string>("b"));
  EXPECT_EQ(m.Get("b"), nullptr);
  EXPECT_EQ(*m.Get("a"), 1);
  EXPECT_EQ(m.size(), 3u);
  // Replacing a value neither grows the map nor evicts.
  EXPECT_EQ(m.Put("a", 10), std::nullopt);
  EXPECT_EQ(*m.Peek("a"), 10);
  EXPECT_TRUE(m.Erase("c"));
  EXPECT_FALSE(m.Erase("c"));
  EXPECT_EQ(m.size(), 2u);
}

TEST(LRUMap, Sweeps) {
  Map<int, int> m(10);
  for (int i = 0; i < 5; ++i) m.Put(i, i);
  m.SweepOldest([](int, int v) { return v < 2; });
  EXPECT_EQ(m.size(), 3u);
  m.EraseIf([](int k, int) { return k % 2 == 0; });
  EXPECT_EQ(m.size(), 1u);
  EXPECT_NE(m.Peek(3), nullptr);
  Map<int, int> big(4096);
  for (int i = 0; i < 10000; ++i) big.Put(i, i);
  EXPECT_EQ(big.size(), 4096u);
  EXPECT_EQ(big.Peek(10000 - 4097), nullptr);
  EXPECT_NE(big.Peek(10000 - 4096), nullptr);
}

}  // namespace
}  // namespace tovra::lru
