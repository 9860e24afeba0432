// The secret pass's record of one detector finding, and the result of one
// chunk as the chunk cache stores it: rule ids, keyed digests and offsets,
// never secret text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/classify/candidate.h"

namespace tovra::classify {

struct SecretHit {
  // The detector's rule id (without "secret:").
  std::string rule_id;
  // rule id, NUL, HMAC of the secret (Engine::SecretKey).
  std::string key;
  bool validated = false;
  // The matched text's range; meaningful only when span_known.
  std::size_t start = 0;
  std::size_t end = 0;
  bool span_known = false;
  std::vector<Range> mask_spans;
  bool mask_known = false;
};

struct SecretChunkResult {
  // Offsets relative to the chunk.
  std::vector<SecretHit> hits;
  // Findings whose matched text was not placed in the chunk.
  std::uint64_t misses = 0;
};

}  // namespace tovra::classify
