#include "internal/classify/engine.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_map>

#include "internal/classify/chunk_cache.h"
#include "internal/classify/secret_rules.h"
#include "internal/classify/text_memo.h"
#include "internal/crypto/random.h"

namespace tovra::classify {

namespace {

std::atomic<std::uint64_t> g_span_misses{0};
std::atomic<std::uint64_t> g_zero_width{0};

// Drops every low-specificity candidate whose range overlaps that of a
// validated candidate of a specific rule.
std::vector<Candidate> SuppressOverlaps(std::vector<Candidate> cands) {
  std::vector<Range> strong;
  for (const Candidate& c : cands) {
    if (!c.low_spec && c.validated) strong.push_back({c.start, c.end});
  }
  if (strong.empty()) return cands;
  std::vector<Candidate> kept;
  kept.reserve(cands.size());
  for (Candidate& c : cands) {
    bool drop = false;
    if (c.low_spec) {
      for (Range r : strong) {
        if (Overlaps({c.start, c.end}, r)) {
          drop = true;
          break;
        }
      }
    }
    if (!drop) kept.push_back(std::move(c));
  }
  return kept;
}

struct Acc {
  Finding f;
  bool any_undemoted = false;
  bool low_spec = false;
};

Confidence ComputeConfidence(const Acc& a) {
  Confidence c;
  if (!a.any_undemoted) {
    c = kUnlikely;
  } else if (a.f.validated && a.f.corroborated) {
    c = kVeryLikely;
  } else if (a.f.validated || a.f.corroborated) {
    c = kLikely;
  } else {
    c = kPossible;
  }
  if (a.low_spec && c > kPossible) c = kPossible;
  return c;
}

std::vector<Finding> Dedupe(const std::vector<Candidate>& cands) {
  std::vector<Acc> accs;
  std::unordered_map<std::string_view, std::size_t> at;
  for (const Candidate& c : cands) {
    auto [it, fresh] = at.try_emplace(c.key, accs.size());
    if (fresh) {
      Acc a;
      a.f.rule_id = c.rule;
      a.f.klass = c.klass;
      a.f.from_pack = c.from_pack;
      a.low_spec = c.low_spec;
      accs.push_back(std::move(a));
    }
    Acc& a = accs[it->second];
    a.f.count++;
    a.f.validated = a.f.validated || c.validated;
    a.f.corroborated = a.f.corroborated || c.corroborated;
    a.any_undemoted = a.any_undemoted || !c.demoted;
  }
  std::vector<Finding> out;
  out.reserve(accs.size());
  for (Acc& a : accs) {
    a.f.confidence = ComputeConfidence(a);
    a.f.confidence_s = std::string(ConfidenceString(a.f.confidence));
    out.push_back(std::move(a.f));
  }
  return out;
}

}  // namespace

struct Engine::Digest {
  std::array<unsigned char, 32> key{};
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* keyed = nullptr;  // initialised with the key; duplicated per use

  ~Digest() {
    EVP_MAC_CTX_free(keyed);
    EVP_MAC_free(mac);
    OPENSSL_cleanse(key.data(), key.size());
  }

  bool Init() {
    mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return false;
    keyed = EVP_MAC_CTX_new(mac);
    if (keyed == nullptr) return false;
    char sha256[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, sha256, 0),
                           OSSL_PARAM_construct_end()};
    return EVP_MAC_init(keyed, key.data(), key.size(), params) == 1;
  }

  // HMAC-SHA256 of the pieces, in order. The MAC cannot fail once keyed;
  // should OpenSSL fail anyway, the all-zero result keeps scans going with
  // every value under one identity (findings fold, masking still works).
  std::array<unsigned char, 32> Sum(std::string_view a, std::string_view b = {}) const {
    std::array<unsigned char, 32> out{};
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(keyed);
    if (ctx == nullptr) return out;
    std::size_t n = 0;
    if (EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(a.data()), a.size()) != 1 ||
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(b.data()), b.size()) != 1 ||
        EVP_MAC_final(ctx, out.data(), &n, out.size()) != 1) {
      out.fill(0);
    }
    EVP_MAC_CTX_free(ctx);
    return out;
  }
};

Engine::Engine() = default;
Engine::~Engine() = default;

Result<std::unique_ptr<Engine>> NewEngineWith(const EngineOptions& options) {
  auto detector = options.secret_rules_toml.empty() ? NewDefaultDetector()
                                                    : SecretDetector::Load(options.secret_rules_toml);
  if (!detector) return Fail(detector.error());
  std::unique_ptr<Engine> e(new Engine());
  e->secrets_ = std::move(*detector);
  if (options.chunk_cache) {
    e->cache_ = std::make_unique<SecretChunkCache>(kChunkCacheEntries, kChunkCacheBytes);
    e->memo_ = TextMemo::New(kTextMemoEntries, kTextMemoBytes);
  }
  e->pii_ = BuiltinPiiRules();
  auto key = crypto::RandomBytes(32);
  if (!key) return Fail(Wrap(key.error(), "classify: digest key"));
  e->digest_ = std::make_unique<Engine::Digest>();
  std::memcpy(e->digest_->key.data(), key->bytes(), 32);
  if (!e->digest_->Init()) return Fail(Error("classify: digest key: HMAC-SHA256 unavailable"));
  return e;
}

Result<std::unique_ptr<Engine>> NewEngine() { return NewEngineWith(EngineOptions{}); }

std::string Engine::SecretKey(std::string_view rule, std::string_view value) const {
  auto sum = digest_->Sum(value);
  std::string k;
  k.reserve(rule.size() + 1 + sum.size());
  k.append(rule);
  k.push_back('\0');
  k.append(reinterpret_cast<const char*>(sum.data()), sum.size());
  return k;
}

std::array<unsigned char, 32> Engine::ChunkKey(std::string_view chunk) const { return digest_->Sum(chunk); }

ScanOutcome Engine::ScanCandidates(std::string_view text) const {
  ScanOutcome out;
  if (text.empty()) return out;
  std::vector<Candidate> cands = ScanPii(text);
  auto add = [&cands](std::vector<Candidate> more) {
    cands.insert(cands.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  };
  add(ScanSecrets(text));
  add(ScanTovraTokens(text));
  if (cands.empty()) return out;
  cands = SuppressOverlaps(std::move(cands));
  std::vector<Finding> findings = Dedupe(cands);
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    if (a.from_pack != b.from_pack) return !a.from_pack;
    if (a.confidence != b.confidence) return a.confidence > b.confidence;
    return a.count > b.count;
  });
  out.total = findings.size();
  if (findings.size() > kMaxFindings) findings.resize(kMaxFindings);
  out.findings = std::move(findings);
  out.candidates = std::move(cands);
  return out;
}

ScanTotal Engine::ScanWithTotal(std::string_view text) const {
  ScanOutcome o = ScanCandidates(text);
  return {std::move(o.findings), o.total};
}

std::vector<Finding> Engine::Scan(std::string_view text) const { return ScanWithTotal(text).findings; }

ChunkCacheStats Engine::SecretChunkCacheStats() const { return cache_ ? cache_->Stats() : ChunkCacheStats{}; }

ChunkCacheStats SecretChunkCacheStats(const Engine* engine) {
  return engine != nullptr ? engine->SecretChunkCacheStats() : ChunkCacheStats{};
}

std::uint64_t SecretSpanMisses() { return g_span_misses.load(std::memory_order_relaxed); }
std::uint64_t MaskZeroWidthCandidates() { return g_zero_width.load(std::memory_order_relaxed); }
void AddSecretSpanMisses(std::uint64_t n) {
  if (n != 0) g_span_misses.fetch_add(n, std::memory_order_relaxed);
}
void AddMaskZeroWidthCandidate() { g_zero_width.fetch_add(1, std::memory_order_relaxed); }

}  // namespace tovra::classify
