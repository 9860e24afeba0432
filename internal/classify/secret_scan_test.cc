#include "internal/classify/secret_scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/classify/chunk_cache.h"

namespace tovra::classify {
namespace {

using ::testing::ElementsAre;

// Two made-up rules: "tk" (at most five bytes, so validated) and the generic
// rule, whose findings are never validated.
constexpr std::string_view kRules = R"(
[[rules]]
id = "tk"
regex = '''tk_[a-z0-9]{8}'''
keywords = ["tk_"]

[[rules]]
id = "generic-api-key"
regex = '''apikey=([A-Za-z0-9]{12})\s'''
keywords = ["apikey="]

[[rules]]
id = "private-key"
regex = '''(?i)-----BEGIN[ A-Z0-9_-]{0,100}PRIVATE KEY(?: BLOCK)?-----[\s\S-]{64,}?KEY(?: BLOCK)?-----'''
keywords = ["-----begin"]
)";

std::unique_ptr<Engine> TestEngine(bool cache = true) {
  auto e = NewEngineWith({.secret_rules_toml = kRules, .chunk_cache = cache});
  EXPECT_TRUE(e.has_value()) << e.error().Text();
  return std::move(*e);
}

std::vector<Range> Spans(const std::vector<Candidate>& cs) {
  std::vector<Range> out;
  for (const auto& c : cs) out.push_back({c.start, c.end});
  return out;
}

TEST(SecretScanTest, RepeatedTokensMapToSuccessivePlaces) {
  auto e = TestEngine();
  std::string t = "a tk_abcd1234 b tk_abcd1234 c tk_abcd1234";
  auto cs = e->ScanSecrets(t);
  EXPECT_THAT(Spans(cs), ElementsAre(Range{2, 13}, Range{16, 27}, Range{30, 41}));
  for (const auto& c : cs) {
    EXPECT_EQ(c.rule, "secret:tk");
    EXPECT_EQ(c.klass, "auth");
    EXPECT_TRUE(c.validated);
    EXPECT_TRUE(c.corroborated);
    EXPECT_EQ(c.key, cs[0].key);
    EXPECT_EQ(c.key.substr(0, 3), std::string("tk\0", 3));
    EXPECT_EQ(c.key.size(), 3u + 32);
  }
  auto f = e->Scan(t);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].count, 3);
  EXPECT_EQ(f[0].confidence_s, "very_likely");
}

TEST(SecretScanTest, ResolvePlacesMatchesAndSecrets) {
  auto e = TestEngine();
  struct Case {
    std::string name;
    std::string chunk;
    DetectorFinding f;
    bool span_known;
    Range span;
    bool mask_known;
    std::vector<Range> masks;
    std::uint64_t misses;
  };
  std::vector<Case> cases = {
      {"secret inside the match", "x k=SEC1 y", {"r", "k=SEC1", "SEC1"}, true, {2, 8}, true, {{4, 8}}, 0},
      {"secret twice in the match", "k=ab+ab;", {"r", "k=ab+ab", "ab"}, true, {0, 7}, true, {{2, 4}, {5, 7}}, 0},
      {"no secret: whole match", "..MATCH..", {"r", "MATCH", ""}, true, {2, 7}, true, {{2, 7}}, 0},
      {"match absent, secret placed", "xx SECRET", {"r", "nope SECRET", "SECRET"}, false, {}, true, {{3, 9}}, 1},
      {"both absent", "nothing here", {"r", "gone", "lost"}, false, {}, false, {}, 1},
      {"empty match", "abc", {"r", "", "b"}, false, {}, true, {{1, 2}}, 1},
  };
  for (const Case& c : cases) {
    auto r = ResolveSecretFindings(*e, c.chunk, {c.f});
    ASSERT_EQ(r.hits.size(), 1u) << c.name;
    const SecretHit& h = r.hits[0];
    EXPECT_EQ(h.span_known, c.span_known) << c.name;
    if (c.span_known) EXPECT_EQ((Range{h.start, h.end}), c.span) << c.name;
    EXPECT_EQ(h.mask_known, c.mask_known) << c.name;
    EXPECT_EQ(h.mask_spans, c.masks) << c.name;
    EXPECT_EQ(r.misses, c.misses) << c.name;
    EXPECT_EQ(h.key, e->SecretKey("r", c.f.secret)) << c.name;
  }
}

TEST(SecretScanTest, ResolveOrdersByPositionBeforeCursors) {
  auto e = TestEngine();
  // Reported out of order: the cursors follow the position order, so the
  // earlier finding takes the first copy.
  DetectorFinding late{"r", "tok", "tok", 1, 9, 1, 11};
  DetectorFinding early{"r", "tok", "tok", 1, 1, 1, 3};
  auto r = ResolveSecretFindings(*e, "tok_____tok", {late, early});
  ASSERT_EQ(r.hits.size(), 2u);
  EXPECT_EQ(r.hits[0].start, 0u);
  EXPECT_EQ(r.hits[1].start, 8u);
}

TEST(SecretScanTest, UnplacedSecretCountsAsMissAndIsNotDemotedOrDeduplicated) {
  auto e = TestEngine();
  auto r = ResolveSecretFindings(*e, "example SEC", {{"r", "other SEC", "SEC"}, {"r", "other SEC", "SEC"}});
  EXPECT_EQ(r.misses, 2u);
  EXPECT_EQ(r.hits[0].mask_spans, (std::vector<Range>{{8, 11}}));
  // The second copy of the secret is searched past the first.
  EXPECT_FALSE(r.hits[1].mask_known);
}

TEST(SecretScanTest, JsonQuoteView) {
  struct Case {
    std::string text;
    std::string view;
    std::vector<std::size_t> escapes;
  };
  std::vector<Case> cases = {
      {R"({\"token\":\"value\"})", R"({ "token ": "value "})", {1, 8, 11, 18}},
      {R"(a\\"b)", "", {}},  // an escaped backslash, then a plain quote
      {R"(plain "json")", "", {}},
      {R"(ends with \)", "", {}},
      {R"(\n\"x)", R"(\n "x)", {2}},
  };
  for (const Case& c : cases) {
    QuoteView v = JsonQuoteView(c.text);
    EXPECT_EQ(v.view, c.view) << c.text;
    EXPECT_EQ(v.escapes, c.escapes) << c.text;
  }
}

TEST(SecretScanTest, ClearOfEscapedQuotes) {
  // Escapes at 4 and 20: a range starting on the quote at 5, or ending on
  // the backslash at 20, is trimmed; one that becomes empty is gone.
  std::vector<std::size_t> esc = {4, 20};
  EXPECT_EQ(ClearOfEscapedQuotes({{5, 12}, {14, 21}, {5, 6}, {8, 10}}, esc),
            (std::vector<Range>{{6, 12}, {14, 20}, {8, 10}}));
  EXPECT_EQ(ClearOfEscapedQuotes({{5, 12}}, {}), (std::vector<Range>{{5, 12}}));
}

TEST(SecretScanTest, SecretInsideEscapedJsonIsFoundOnceWithinItsQuotes) {
  auto e = TestEngine();
  // A JSON document inside a JSON string: the rule needs white space after
  // the key, which only the view (the escaping backslash as a space) has.
  std::string text = R"({"input":"{\"apikey=Zq8Lm2Xw7Rk4\":1}"})";
  auto cs = e->ScanSecrets(text);
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].rule, "secret:generic-api-key");
  ASSERT_EQ(cs[0].mask_spans.size(), 1u);
  Range m = cs[0].mask_spans[0];
  EXPECT_EQ(text.substr(m.start, m.end - m.start), "Zq8Lm2Xw7Rk4");
}

TEST(SecretScanTest, CachedViewChunksMatchAFreshScan) {
  // Escaped quotes in some chunks of a long text and not in others: the
  // cached walk (view chunks keyed from their text chunk) gives what an
  // engine without a cache gives, and a rescan is answered from the cache.
  std::string text(80'000, ' ');
  text.replace(1'000, 11, "tk_abcd1234");
  const std::string nested = R"({\"apikey=Zq8Lm2Xw7Rk4\":1})";
  text.replace(70'000, nested.size(), nested);
  text.replace(75'000, 11, "tk_wxyz9876");
  auto cached = TestEngine(true);
  auto fresh = TestEngine(false);
  auto a = cached->ScanSecrets(text);
  auto b = fresh->ScanSecrets(text);
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].rule, b[i].rule);
    EXPECT_EQ((Range{a[i].start, a[i].end}), (Range{b[i].start, b[i].end}));
    EXPECT_EQ(a[i].mask_spans, b[i].mask_spans);
  }
  ChunkCacheStats first = cached->SecretChunkCacheStats();
  auto again = cached->ScanSecrets(text);
  ChunkCacheStats second = cached->SecretChunkCacheStats();
  EXPECT_EQ(second.misses, first.misses);
  EXPECT_EQ(second.hits - first.hits, first.misses);
  ASSERT_EQ(again.size(), a.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(again[i].mask_spans, a[i].mask_spans);
}

TEST(SecretScanTest, UnionByRuleFoldsOverlappingMasks) {
  SecretHit view{"r", "k", true, 0, 10, true, {{2, 8}}, true};
  SecretHit text_same{"r", "k", true, 0, 10, true, {{6, 10}}, true};
  SecretHit text_other_rule{"q", "k", true, 0, 10, true, {{2, 8}}, true};
  SecretHit text_apart{"r", "k", true, 20, 30, true, {{20, 30}}, true};
  auto u = UnionByRule({text_same, text_other_rule, text_apart}, {view});
  ASSERT_EQ(u.size(), 3u);
  EXPECT_EQ(u[0].mask_spans, (std::vector<Range>{{2, 8}, {6, 10}}));
  EXPECT_EQ(u[1].rule_id, "q");
  EXPECT_EQ(u[2].start, 20u);
}

TEST(SecretScanTest, GithubChecksums) {
  std::string random = std::string("aB3dE5fG7hJ9kL2m") + "N4pQ6rS8tV1wX3";
  std::string sum = GithubChecksum(random);
  ASSERT_EQ(sum.size(), 6u);
  EXPECT_EQ(GithubChecksum(""), "000000");  // CRC-32 of nothing is 0
  std::string bad_sum = sum;
  bad_sum[5] = bad_sum[5] == 'A' ? 'B' : 'A';
  struct Case {
    std::string token;
    bool valid;
  };
  std::vector<Case> cases = {
      {"ghp_" + random + sum, true},      {"gho_" + random + sum, true}, {"ghu_" + random + sum, true},
      {"ghs_" + random + sum, true},      {"ghr_" + random + sum, true}, {"ghp_" + random + bad_sum, false},
      {"ghx_" + random + sum, false},     {"ghp_" + sum, false},         {"github_pat_" + random + sum, false},
  };
  for (const Case& c : cases) EXPECT_EQ(GithubTokenValid(c.token), c.valid) << c.token;
  // Validation by rule id.
  EXPECT_TRUE(SecretValidated({"github-pat", "m", " ghp_" + random + sum + "\n"}));
  EXPECT_FALSE(SecretValidated({"github-pat", "m", "ghp_" + random + bad_sum}));
  EXPECT_FALSE(SecretValidated({"github-fine-grained-pat", "m", "github_pat_" + random}));
  EXPECT_FALSE(SecretValidated({"generic-api-key", "m", "anything"}));
  EXPECT_TRUE(SecretValidated({"jwt", "m", "x"}));
  EXPECT_TRUE(SecretValidated({"aws-access-token", "m", "x"}));
}

TEST(SecretScanTest, GenericKeyIsLikelyAndTestWordsDemote) {
  auto e = TestEngine();
  struct Case {
    std::string text;
    std::string confidence;
  };
  std::vector<Case> cases = {
      {"apikey=Zq8Lm2Xw7Rk4 ", "likely"},
      {"tk_abcd1234", "very_likely"},
      {"an example: tk_abcd1234", "unlikely"},
      {"tk_abcd1234 " + std::string(300, '.') + " example", "very_likely"},  // 301 bytes away
  };
  for (const Case& c : cases) {
    auto f = e->Scan(c.text);
    ASSERT_EQ(f.size(), 1u) << c.text;
    EXPECT_EQ(f[0].confidence_s, c.confidence) << c.text;
  }
}

TEST(SecretScanTest, ChunkingAtTheLimit) {
  struct Case {
    std::size_t size;
    std::uint64_t chunks;
    std::uint64_t bytes;
  };
  // One chunk up to 36,864 bytes; one byte more and the second chunk starts
  // at 32,768 and runs to the end.
  std::vector<Case> cases = {{36'864, 1, 36'864}, {36'865, 2, 36'864 + 4'097}};
  for (const Case& c : cases) {
    auto e = TestEngine();
    std::string text(c.size, ' ');
    e->ScanSecrets(text);
    ChunkCacheStats s = e->SecretChunkCacheStats();
    EXPECT_EQ(s.misses, c.chunks) << c.size;
    EXPECT_EQ(s.miss_bytes, c.bytes) << c.size;
  }
}

TEST(SecretScanTest, TokenInTheSharedStretchIsOneCandidate) {
  auto e = TestEngine();
  std::string text(70'000, ' ');
  text.replace(33'000, 11, "tk_abcd1234");  // inside both the first and second chunk
  text.replace(50'000, 11, "tk_wxyz9876");
  auto cs = e->ScanSecrets(text);
  EXPECT_THAT(Spans(cs), ElementsAre(Range{33'000, 33'011}, Range{50'000, 50'011}));
}

TEST(SecretScanTest, PrivateKeyAcrossAChunkEndIsSeenWhole) {
  auto e = TestEngine();
  std::string body;
  for (int i = 0; i < 200; ++i) body += "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7\n";  // ~10 KB
  std::string block = "-----BEGIN RSA PRIVATE KEY-----\n" + body + "-----END RSA PRIVATE KEY-----";
  std::string text(30'000, ' ');
  text += block;
  text += std::string(50'000, ' ');
  auto cs = e->ScanSecrets(text);
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].rule, "secret:private-key");
  EXPECT_EQ(cs[0].start, 30'000u);
  EXPECT_EQ(cs[0].end, 30'000u + block.size());
}

}  // namespace
}  // namespace tovra::classify
