// The personal-data pass: compiled-in rules for social security numbers,
// card numbers, IBANs, routing numbers, e-mail addresses and phone numbers,
// followed by the rules of a signed rule pack once one is applied. The pass
// itself is Engine::ScanPii.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/classify/candidate.h"
#include "internal/classify/finding.h"

namespace re2 {
class RE2;
}

namespace tovra::classify {

// Which prefilter windows a rule's expression runs in.
enum class Anchor : int {
  kDigits = 0,  // DigitWindows(text, 9, 2)
  kAt = 1,      // ByteWindows(text, '@', 80)
  kIban = 2,    // IbanWindows(text, 40)
  kWhole = 3,   // the whole text (every rule-pack rule)
};

// A validity test over the trimmed match.
using Validator = bool (*)(std::string_view);

struct PiiRule {
  std::string id;
  Class klass;
  Anchor anchor = Anchor::kWhole;
  std::shared_ptr<const re2::RE2> re;
  Validator validate = nullptr;
  // A match that fails the validity test is discarded.
  bool require_valid = false;
  // Context words; null for none.
  std::shared_ptr<const re2::RE2> hotwords;
  // A match without a context word nearby is discarded.
  bool require_hotword = false;
  bool low_specificity = false;
  bool from_pack = false;
};

// The compiled-in rules, in order, compiled once for the process.
const std::vector<PiiRule>& BuiltinPiiRules();

// Bounds of the rule-pack rules, which run over the whole text: matches kept
// per rule and window, and matches evaluated per scan over all of them.
inline constexpr std::size_t kPackMatchesPerRule = 64;
inline constexpr std::size_t kPackMatchesPerScan = 2048;

// The pass behind Engine::ScanPii over the given rule list: candidates in
// rule order, then window order, then match order.
std::vector<Candidate> ScanPiiRules(const std::vector<PiiRule>& rules, std::string_view text);

// The candidate of one match [start, end) of rule in text, or nothing when
// the rule's required validity or context is missing.
std::optional<Candidate> EvalPiiCandidate(const PiiRule& rule, std::string_view text, std::size_t start,
                                          std::size_t end);

bool LuhnValid(std::string_view s);
bool SsnIssuable(std::string_view s);
bool IbanValid(std::string_view s);
bool AbaValid(std::string_view s);

}  // namespace tovra::classify
