// The secret detector: the published TOML rule set (keyword prefilter,
// expression, secret group, entropy floor, rule and global allow lists)
// compiled with RE2. A scan carries no file path, so rules with a path
// condition and path allow lists never apply, and inline allow markers are
// not honoured: a text cannot exempt itself.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::classify {

// One finding as the detector reports it. Lines and columns count from 1;
// the end column is that of the match's last byte.
struct DetectorFinding {
  std::string rule_id;
  std::string match;
  // The credential part of the match; may be empty.
  std::string secret;
  int start_line = 0;
  int start_column = 0;
  int end_line = 0;
  int end_column = 0;
  bool operator==(const DetectorFinding&) const = default;
};

class SecretDetector {
 public:
  struct Rule;
  struct Allowlist;
  ~SecretDetector();
  SecretDetector(const SecretDetector&) = delete;
  SecretDetector& operator=(const SecretDetector&) = delete;

  // Parses and compiles a rule set; the error names the rule or list that
  // failed. Only one rule set is built at a time in the process.
  static Result<std::unique_ptr<SecretDetector>> Load(std::string_view toml);

  // Every finding of every rule in text, rule by rule. Safe from many threads.
  std::vector<DetectorFinding> Detect(std::string_view text) const;
  // The same, with the keyword prefilter's answer for text already known
  // (KeywordHits of text, or of bytes with the same keyword hits).
  std::vector<DetectorFinding> Detect(std::string_view text, const std::vector<char>& keyword_hits) const;
  // One flag per rule: a keyword of the rule occurs in text (or it has none).
  std::vector<char> KeywordHits(std::string_view text) const;
  // No keyword holds a space or a backslash, so a text and its JSON-quote
  // view (backslashes before quotes turned into spaces) have the same
  // keyword hits.
  bool KeywordsBlindToQuoteView() const;

  // Rules in force (those with a path condition are left out).
  std::size_t RuleCount() const;

 private:
  struct Index;
  SecretDetector();
  std::vector<Rule> rules_;
  std::vector<Allowlist> global_;
  // The keyword prefilter of all rules.
  std::unique_ptr<Index> index_;
};

// The rule set compiled into the program.
std::string_view EmbeddedSecretRules();

// The detector of the embedded rule set (newDefaultDetector).
Result<std::unique_ptr<SecretDetector>> NewDefaultDetector();

// Shannon entropy in bits per byte of s.
double ShannonEntropy(std::string_view s);

}  // namespace tovra::classify
