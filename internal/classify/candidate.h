// A candidate is one raw hit of one pass of a scan; the engine folds the
// candidates of all passes into findings, and masking replaces the ranges of
// the secret ones.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "internal/classify/finding.h"

namespace tovra::classify {

// A byte range [start, end) of the scanned text.
struct Range {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const Range&) const = default;
};

// [a, b) and [c, d) overlap when a < d and c < b.
inline bool Overlaps(Range x, Range y) { return x.start < y.end && y.start < x.end; }

struct Candidate {
  // The finding's RuleID ("ssn", "pack:acme", "secret:aws-access-token", ...).
  std::string rule;
  Class klass;
  // Position of the hit; meaningful only when span_known.
  std::size_t start = 0;
  std::size_t end = 0;
  bool span_known = false;
  // Ranges masking must replace; meaningful only when mask_known. A known
  // but empty list means there is nothing to replace.
  std::vector<Range> mask_spans;
  bool mask_known = false;
  // Identity of the hit's value: for personal data the rule id, NUL and the
  // matched text; for secrets and product tokens the rule name, NUL and the
  // engine's HMAC of the value (Engine::SecretKey), never the value itself.
  std::string key;
  bool validated = false;
  bool corroborated = false;
  // A test word ("example", "dummy", ...) lies near the hit.
  bool demoted = false;
  // The rule is weak evidence: capped at "possible", dropped where it
  // overlaps a validated specific hit.
  bool low_spec = false;
  bool from_pack = false;
};

}  // namespace tovra::classify
