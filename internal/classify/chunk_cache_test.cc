#include "internal/classify/chunk_cache.h"

#include <gtest/gtest.h>

#include "internal/classify/secret_scan.h"

namespace tovra::classify {
namespace {

ChunkKey KeyOf(int i) {
  ChunkKey k{};
  std::memcpy(k.data(), &i, sizeof i);
  return k;
}

std::shared_ptr<const SecretChunkResult> Small() { return std::make_shared<const SecretChunkResult>(); }

TEST(ChunkCacheTest, EntrySize) {
  SecretChunkResult r;
  EXPECT_EQ(EntrySize(r), 320u);
  r.hits.push_back(SecretHit{.rule_id = "abc", .key = std::string(36, 'k'), .mask_spans = {{0, 1}, {2, 3}}});
  EXPECT_EQ(EntrySize(r), 320u + 3 + 36 + 32 + 128);
}

TEST(ChunkCacheTest, LeastRecentlyUsedGoesFirst) {
  SecretChunkCache c(kChunkCacheEntries, kChunkCacheBytes);
  for (int i = 0; i < 4096; ++i) {
    c.Put(KeyOf(i), Small());
    if (i == 100) ASSERT_NE(c.Get(KeyOf(1)), nullptr);  // looked up in between
  }
  c.Put(KeyOf(4096), Small());
  EXPECT_EQ(c.Entries(), 4096u);
  EXPECT_EQ(c.Get(KeyOf(0)), nullptr);
  EXPECT_NE(c.Get(KeyOf(1)), nullptr);
  EXPECT_NE(c.Get(KeyOf(4096)), nullptr);
  c.Put(KeyOf(4097), Small());
  EXPECT_EQ(c.Get(KeyOf(2)), nullptr);
}

TEST(ChunkCacheTest, ByteBoundAndTooLarge) {
  SecretChunkCache c(100, 1000);
  c.Put(KeyOf(1), Small());  // 320 each
  c.Put(KeyOf(2), Small());
  c.Put(KeyOf(3), Small());
  EXPECT_EQ(c.Bytes(), 960u);
  c.Put(KeyOf(4), Small());
  EXPECT_EQ(c.Entries(), 3u);
  EXPECT_EQ(c.Bytes(), 960u);
  EXPECT_EQ(c.Get(KeyOf(1)), nullptr);

  auto big = std::make_shared<SecretChunkResult>();
  big->hits.resize(10);  // 320 + 10 * 128
  c.Put(KeyOf(9), big);
  EXPECT_EQ(c.Stats().too_large, 1u);
  EXPECT_EQ(c.Get(KeyOf(9)), nullptr);
  EXPECT_EQ(c.Entries(), 3u);
}

TEST(ChunkCacheTest, FirstStoredResultStays) {
  SecretChunkCache c(10, 10'000);
  auto first = Small();
  c.Put(KeyOf(1), first);
  c.Put(KeyOf(1), Small());
  EXPECT_EQ(c.Get(KeyOf(1)), first);
  EXPECT_EQ(c.Entries(), 1u);
}

TEST(ChunkCacheTest, EngineScansTwiceOneMissOneHit) {
  auto e = NewEngineWith({.secret_rules_toml = "[[rules]]\nid = \"tk\"\nregex = '''tk_[a-z]{4}'''\n"});
  ASSERT_TRUE(e.has_value()) << e.error().Text();
  std::string text = "a tk_abcd b";
  auto first = (*e)->ScanSecrets(text);
  auto second = (*e)->ScanSecrets(text);
  ChunkCacheStats s = (*e)->SecretChunkCacheStats();
  EXPECT_EQ(s.misses, 1u);
  EXPECT_EQ(s.hits, 1u);
  EXPECT_EQ(s.hit_bytes, text.size());
  EXPECT_EQ(s.miss_bytes, text.size());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].key, first[0].key);
  EXPECT_EQ(second[0].mask_spans, first[0].mask_spans);

  // Another engine shares nothing: its own key, its own cache.
  auto other = NewEngineWith({.secret_rules_toml = "[[rules]]\nid = \"tk\"\nregex = '''tk_[a-z]{4}'''\n"});
  ASSERT_TRUE(other.has_value());
  EXPECT_NE((*other)->ChunkKey(text), (*e)->ChunkKey(text));
  (*other)->ScanSecrets(text);
  EXPECT_EQ((*other)->SecretChunkCacheStats().misses, 1u);
  EXPECT_EQ((*other)->SecretChunkCacheStats().hits, 0u);

  EXPECT_EQ(SecretChunkCacheStats(nullptr), ChunkCacheStats{});
  auto uncached = NewEngineWith({.secret_rules_toml = "[[rules]]\nid = \"tk\"\nregex = '''tk_[a-z]{4}'''\n",
                                 .chunk_cache = false});
  ASSERT_TRUE(uncached.has_value());
  EXPECT_EQ((*uncached)->ScanSecrets(text).size(), 1u);
  EXPECT_EQ((*uncached)->SecretChunkCacheStats(), ChunkCacheStats{});
}

}  // namespace
}  // namespace tovra::classify
