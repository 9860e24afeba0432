// Repository exemptions: records granted by the organisation that relax named
// cloud-policy rules for repositories matching a pattern until an expiry, and
// the floor categories, rules that no exemption can ever relax.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::cloud {

// The zero time of an absent expiry (0001-01-01T00:00:00Z).
inline constexpr std::int64_t kZeroTimeUnixSeconds = -62135596800;

// Bounds on an exemptions file: records, and rule names of one record.
inline constexpr std::size_t kMaxExemptions = 4096;
inline constexpr std::size_t kMaxRelaxRules = 256;

// JSON keys in the comments.
struct Exemption {
  std::string id;                                         // "id"
  std::string repo_pattern;                               // "repo_pattern"
  std::string reason;                                     // "reason"
  std::string status;                                     // "status": only "granted" is active
  std::vector<std::string> relax_rules;                   // "relax_rules": rule names, or "*"
  std::string requested_by;                               // "requested_by", left out when empty
  std::string granted_by;                                 // "granted_by", left out when empty
  textfmt::UnixTime expires_at{kZeroTimeUnixSeconds, 0};  // "expires_at"

  bool HasExpiry() const { return expires_at.seconds != kZeroTimeUnixSeconds || expires_at.nanos != 0; }
  // Granted (case-sensitive), with an expiry, and t strictly before it.
  bool Active(std::chrono::system_clock::time_point t) const;
  // Trimmed and lower-cased: "*" covers every non-empty repository, a
  // trailing star covers by prefix, otherwise the two must be equal.
  bool MatchesRepo(std::string_view repo) const;
  // Active now on clock, the rule is not a floor rule, and some entry is "*"
  // or names the rule (trimmed, any letter case).
  bool Relaxes(std::string_view rule, clock::Clock& clock) const;
};

// The exemptions file: a JSON list of records, at most kMaxExemptions of
// them with at most kMaxRelaxRules names each. Keys that the record does not
// have are ignored; "expires_at" is an RFC 3339 text.
Result<std::vector<Exemption>> ParseExemptions(std::string_view json_text);

// An immutable list of exemptions in file order, so it needs no lock; a new
// set replaces an old one. A null pointer to a set is valid wherever the free
// functions below take one, and relaxes nothing.
class ExemptionSet {
 public:
  // Takes the list as given, without checking it; clock must outlive the set.
  explicit ExemptionSet(std::vector<Exemption> list, clock::Clock& clock = clock::System());

  // The first exemption in list order that covers the repository and relaxes
  // the rule; never one for a floor rule.
  std::optional<Exemption> Lookup(std::string_view repo, std::string_view rule) const;
  // "repo_exemption:<id>" of the first exemption active now that covers the
  // repository, whatever it relaxes; else "org".
  std::string PolicyScope(std::string_view repo) const;
  int ActiveCount(std::chrono::system_clock::time_point t) const;
  const std::vector<Exemption>& All() const { return list_; }

 private:
  std::vector<Exemption> list_;
  clock::Clock* clock_;
};

std::optional<Exemption> LookupExemption(const ExemptionSet* set, std::string_view repo, std::string_view rule);
std::string PolicyScope(const ExemptionSet* set, std::string_view repo);
int ActiveExemptionCount(const ExemptionSet* set, std::chrono::system_clock::time_point t);
// A copy of the list; empty for an absent set.
std::vector<Exemption> AllExemptions(const ExemptionSet* set);

// Rule categories no exemption relaxes, in their fixed order (14 names).
std::vector<std::string> FloorRuleIDs();
// The trimmed, lower-cased name is a category, or a category followed by one
// of ". - : # /" and anything.
bool IsFloorRule(std::string_view rule);

}  // namespace tovra::cloud
