// The classification engine: finds secrets, personal data and the product's
// own tokens in a piece of text and reports them as capped, deduplicated
// findings with confidence words. One scan runs three passes (personal data,
// secrets in cached chunks, product tokens) and folds their candidates.
//
//   Result<std::unique_ptr<Engine>> e = NewEngine();
//   std::vector<Finding> f = (*e)->Scan(text);
//   MaskedScan m = (*e)->ScanAndMask(text);
//
// An engine is read-only once built (ApplyDefaultRulePack runs before it is
// shared) and may scan from many threads at once; its only mutable state is
// the secret-chunk cache and the secret pass's whole-text memo, each behind
// its own lock, and process-wide counters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/classify/candidate.h"
#include "internal/classify/finding.h"
#include "internal/classify/pii.h"
#include "internal/errors/error.h"

namespace tovra::classify {

class SecretDetector;
class SecretChunkCache;
class TextMemo;

struct ScanTotal {
  std::vector<Finding> findings;  // at most kMaxFindings
  std::size_t total = 0;          // distinct findings before the cap
};

struct ScanOutcome {
  std::vector<Finding> findings;
  std::size_t total = 0;
  // The candidates that survived overlap suppression, in pass order; masking
  // works from these (the finding cap does not apply to them).
  std::vector<Candidate> candidates;
};

// The result of ScanAndMask.
struct MaskedScan {
  // The masked text; the input unchanged when nothing was replaced; the
  // redaction marker when masking failed closed.
  std::string content;
  std::vector<Finding> findings;
  std::size_t total = 0;
  // Replacements made (merged ranges plus repeated copies).
  int masked = 0;
  // Secret occurrences or ranges that could not be placed; non-zero only when
  // masking failed closed.
  int unlocatable = 0;
  bool failed_closed = false;
};

struct ChunkCacheStats {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t hit_bytes = 0;
  std::uint64_t miss_bytes = 0;
  std::uint64_t too_large = 0;
  bool operator==(const ChunkCacheStats&) const = default;
};

// Receives each rule-pack outcome as one formatted line (the daemon passes
// log::Warn).
using RulePackLog = std::function<void(std::string_view line)>;

struct EngineOptions {
  // The secret rule set as TOML text; empty means the one compiled into the
  // program.
  std::string_view secret_rules_toml;
  // Off: every chunk is scanned afresh.
  bool chunk_cache = true;
};

class Engine {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The findings of one text, at most 64. Never fails.
  std::vector<Finding> Scan(std::string_view text) const;
  // The findings and the number of distinct findings before the cap.
  ScanTotal ScanWithTotal(std::string_view text) const;
  // One scan, then every secret occurrence replaced by its marker; fails
  // closed to the redaction marker when one cannot be placed.
  MaskedScan ScanAndMask(std::string_view text) const;

  // Applies the signed rule pack under the ProgramData folder of this build
  // (<ProgramData>/tovra/rulepack.json and its .minversion); every outcome is
  // one line through log. Only while the engine is not yet shared.
  void ApplyDefaultRulePack(const RulePackLog& log);

  // Counters of the secret-chunk cache; all zeros without a cache.
  ChunkCacheStats SecretChunkCacheStats() const;

  // ---- The pieces the passes share. ----

  // The scan behind Scan, ScanWithTotal and ScanAndMask.
  ScanOutcome ScanCandidates(std::string_view text) const;
  // Pass 1: personal data over PiiRules().
  std::vector<Candidate> ScanPii(std::string_view text) const;
  // Pass 2: the secret rule set, in chunks through the cache.
  std::vector<Candidate> ScanSecrets(std::string_view text) const;
  // Pass 3: the product's token forms.
  std::vector<Candidate> ScanTovraTokens(std::string_view text) const;

  // rule, one NUL byte and the 32 raw bytes of HMAC-SHA256(digest key, value).
  std::string SecretKey(std::string_view rule, std::string_view value) const;
  // HMAC-SHA256(digest key, chunk): the chunk cache's key.
  std::array<unsigned char, 32> ChunkKey(std::string_view chunk) const;

  // The personal-data rules in force: the compiled-in ones, then a pack's.
  const std::vector<PiiRule>& PiiRules() const { return pii_; }
  // Replaces the rule list; only while the engine is not yet shared.
  void SetPiiRules(std::vector<PiiRule> rules) { pii_ = std::move(rules); }

  const SecretDetector& Detector() const { return *secrets_; }
  // Null when built without a cache.
  SecretChunkCache* Cache() const { return cache_.get(); }
  // The secret pass's whole-text memo; null without a cache.
  TextMemo* Memo() const { return memo_.get(); }

 private:
  friend Result<std::unique_ptr<Engine>> NewEngineWith(const EngineOptions& options);
  Engine();

  std::unique_ptr<const SecretDetector> secrets_;
  std::vector<PiiRule> pii_;
  std::unique_ptr<SecretChunkCache> cache_;
  std::unique_ptr<TextMemo> memo_;
  // The digest key (32 random bytes) and its keyed MAC state.
  struct Digest;
  std::unique_ptr<Digest> digest_;
};

// The engine of the daemon and of every other owner: the compiled-in secret
// rules with inline allow markers off, a chunk cache of 4096 entries and
// 8 MiB, the compiled-in personal-data rules and a fresh random digest key.
// Errors: the rule set's parse or compile error unchanged; a failed random
// read as "classify: digest key: <cause>".
Result<std::unique_ptr<Engine>> NewEngine();
Result<std::unique_ptr<Engine>> NewEngineWith(const EngineOptions& options);

// Statistics of an engine's cache; an absent engine gives all zeros.
ChunkCacheStats SecretChunkCacheStats(const Engine* engine);

// Process-wide counters that only grow: secret hits whose matched text was
// not found in the scanned text, and secret candidates whose mask was known
// but empty.
std::uint64_t SecretSpanMisses();
std::uint64_t MaskZeroWidthCandidates();
void AddSecretSpanMisses(std::uint64_t n);
void AddMaskZeroWidthCandidate();

}  // namespace tovra::classify
