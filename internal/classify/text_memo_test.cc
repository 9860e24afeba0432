#include "internal/classify/text_memo.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "internal/classify/secret_scan.h"

namespace tovra::classify {
namespace {

constexpr std::string_view kRules = "[[rules]]\nid = \"tk\"\nregex = '''tk_[a-z]{4}'''\nkeywords = [\"tk_\"]\n";

// All but the value's key, which is keyed per engine.
auto Fields(const Candidate& c) {
  return std::tie(c.rule, c.start, c.end, c.span_known, c.mask_spans, c.mask_known, c.validated, c.demoted);
}

// About 100 KiB (four chunks) of JSON-ish text with tokens in plain text,
// across a chunk boundary and inside an escaped-quote string.
std::string LongText() {
  std::string t;
  while (t.size() < 100'000) {
    t += "{\"line\": \"lorem ipsum dolor sit amet\", \"n\": 12345},\n";
    if (t.size() > 10'000 && t.size() < 10'100) t += "token tk_abcd here\n";
    if (t.size() > 32'700 && t.size() < 32'800) t += "edge tk_efgh there\n";
    if (t.size() > 70'000 && t.size() < 70'100) t += "{\"inner\": \"{\\\"k\\\": \\\"tk_wxyz\\\"}\"}\n";
  }
  return t;
}

TEST(TextMemoTest, RescanAnswersAsTheWalkWithTheSameCacheCounts) {
  auto e = NewEngineWith({.secret_rules_toml = kRules});
  ASSERT_TRUE(e.has_value()) << e.error().Text();
  auto plain = NewEngineWith({.secret_rules_toml = kRules, .chunk_cache = false});
  ASSERT_TRUE(plain.has_value());
  ASSERT_NE((*e)->Memo(), nullptr);
  EXPECT_EQ((*plain)->Memo(), nullptr);
  const std::string text = LongText();
  ASSERT_GT(text.size(), 2 * kChunkSize);

  std::uint64_t misses0 = SecretSpanMisses();
  auto first = (*e)->ScanSecrets(text);
  std::uint64_t span_misses = SecretSpanMisses() - misses0;
  ChunkCacheStats after_first = (*e)->SecretChunkCacheStats();
  EXPECT_EQ(after_first.hits, 0u);
  EXPECT_EQ((*e)->Memo()->Entries(), 1u);

  auto second = (*e)->ScanSecrets(text);
  ChunkCacheStats after_second = (*e)->SecretChunkCacheStats();
  EXPECT_EQ(SecretSpanMisses() - misses0, 2 * span_misses);
  // Every lookup of the first walk, now a hit.
  EXPECT_EQ(after_second.hits, after_first.misses);
  EXPECT_EQ(after_second.hit_bytes, after_first.miss_bytes);
  EXPECT_EQ(after_second.misses, after_first.misses);

  auto expected = (*plain)->ScanSecrets(text);
  ASSERT_GE(first.size(), 3u);
  for (const auto* got : {&first, &second}) {
    ASSERT_EQ(got->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(Fields((*got)[i]), Fields(expected[i])) << i;
      EXPECT_EQ((*got)[i].key, first[i].key) << i;
    }
  }
  // A one-chunk text goes through the chunk cache alone.
  (*e)->ScanSecrets("a tk_abcd b");
  EXPECT_EQ((*e)->Memo()->Entries(), 1u);
}

TEST(TextMemoTest, AnEvictedChunkMakesTheRescanWalk) {
  auto e = NewEngineWith({.secret_rules_toml = kRules});
  ASSERT_TRUE(e.has_value()) << e.error().Text();
  const std::string text = LongText();
  auto first = (*e)->ScanSecrets(text);
  ChunkCacheStats s1 = (*e)->SecretChunkCacheStats();
  // Results of keys no text has push every chunk of the text out.
  auto empty = std::make_shared<const SecretChunkResult>();
  for (std::size_t i = 0; i < kChunkCacheEntries; ++i) {
    ChunkKey k{};
    std::memcpy(k.data(), &i, sizeof i);
    k[31] = 0x5A;
    (*e)->Cache()->Put(k, empty);
  }
  auto again = (*e)->ScanSecrets(text);
  ChunkCacheStats s2 = (*e)->SecretChunkCacheStats();
  EXPECT_EQ(s2.hits, 0u);
  EXPECT_EQ(s2.misses, 2 * s1.misses);
  ASSERT_EQ(again.size(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(Fields(again[i]), Fields(first[i]));
    EXPECT_EQ(again[i].key, first[i].key);
  }
  // The walk stored its chunks again, so the next rescan is the memo's.
  (*e)->ScanSecrets(text);
  EXPECT_EQ((*e)->SecretChunkCacheStats().hits, s1.misses);
}

TEST(TextMemoTest, BoundsAndKeys) {
  auto m = TextMemo::New(3, 2000);
  ASSERT_NE(m, nullptr);
  auto other = TextMemo::New(3, 2000);
  ASSERT_NE(other, nullptr);
  auto k = [&m](std::string_view t) { return *m->KeyOf(t); };
  EXPECT_EQ(k("abc"), k("abc"));
  EXPECT_NE(k("abc"), k("abd"));
  EXPECT_NE(k("abc"), k(std::string_view("abc\0", 4)));
  EXPECT_NE(*other->KeyOf("abc"), k("abc"));  // each memo its own key

  auto small = std::make_shared<TextMemoEntry>();  // 128
  m->Put(k("a"), small);
  m->Put(k("b"), small);
  m->Put(k("c"), small);
  ASSERT_NE(m->Get(k("a")), nullptr);  // now the most recent
  m->Put(k("d"), small);
  EXPECT_EQ(m->Entries(), 3u);
  EXPECT_EQ(m->Get(k("b")), nullptr);
  EXPECT_NE(m->Get(k("a")), nullptr);

  auto big = std::make_shared<TextMemoEntry>();
  big->steps.resize(50);  // 128 + 50 * 40
  EXPECT_EQ(TextMemoEntrySize(*big), 2128u);
  m->Put(k("a"), big);  // replaces, and is too large to keep
  EXPECT_EQ(m->Get(k("a")), nullptr);
  EXPECT_EQ(m->Entries(), 2u);

  auto with = std::make_shared<TextMemoEntry>();
  with->candidates.push_back(Candidate{.rule = "secret:x", .mask_spans = {{0, 1}}, .key = std::string(40, 'k')});
  EXPECT_EQ(TextMemoEntrySize(*with), 128u + 8 + 40 + 16 + 128);
  m->Put(k("e"), with);
  EXPECT_EQ(m->Get(k("e")), with);
}

}  // namespace
}  // namespace tovra::classify
