// The findings of a scan: one record per distinct value found by one rule,
// with the confidence words and the fold that combines the findings of
// several texts of one event.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::json {
class Writer;
}

namespace tovra::classify {

// The kind of data a rule finds: "pii", "pii_sensitive", "financial",
// "health", "auth" or "legal".
using Class = std::string;

// How sure the engine is of a finding; scans produce 1 to 4.
using Confidence = int;
inline constexpr Confidence kVeryUnlikely = 0;
inline constexpr Confidence kUnlikely = 1;
inline constexpr Confidence kPossible = 2;
inline constexpr Confidence kLikely = 3;
inline constexpr Confidence kVeryLikely = 4;

// "very_unlikely" ... "very_likely" for 0 to 4, "unknown" for any other value.
std::string_view ConfidenceString(Confidence c);

struct Finding {
  // "ssn", "pack:<id>", "secret:<detector rule id>" or "secret:<product token rule>".
  std::string rule_id;
  Class klass;
  Confidence confidence = kVeryUnlikely;
  // ConfidenceString(confidence).
  std::string confidence_s;
  // Some occurrence passed the rule's checksum or validity test.
  bool validated = false;
  // Some occurrence had one of the rule's context words nearby.
  bool corroborated = false;
  // Occurrences folded into this finding.
  int count = 0;
  // The rule came from the signed rule pack (not serialised).
  bool from_pack = false;

  // The rule id begins with "secret:" or the class is "auth": only these
  // findings' occurrences are masked.
  bool IsSecret() const;

  bool operator==(const Finding&) const = default;
};

// True when a rule of this id and class is masked (the test behind IsSecret).
bool IsSecretRule(std::string_view rule_id, std::string_view klass);

// Writes the finding as one JSON object: "rule_id", "class", "confidence",
// "validated", "corroborated", "count".
void WriteFindingJSON(json::Writer& w, const Finding& f);

// At most this many findings come out of one scan.
inline constexpr std::size_t kMaxFindings = 64;

// Folds the findings of several texts by RuleID alone, in the order of each
// id's first occurrence: counts add up, validated and corroborated are
// or-ed, and the highest confidence wins. Fewer than two findings come back
// unchanged.
std::vector<Finding> MergeFindings(std::vector<Finding> findings);

}  // namespace tovra::classify
