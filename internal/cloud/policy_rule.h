// The organisation's legacy tool-call policies as the control plane hands
// them to the device, and the matching tests of their rules (tool and agent
// globs, argument conditions). Plain values; JSON keys in the comments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::cloud {

struct PolicyRule {
  std::string id;      // "id", left out when empty; the name exemptions use
  std::string tool;    // "tool": glob over the tool name
  std::string agent;   // "agent": glob over the agent name
  std::string action;  // "action": returned unchanged when the rule applies
  // "conditions", left out when empty: at least one must occur in the
  // arguments (any letter case).
  std::vector<std::string> conditions;
  // "constraints", left out when empty: the raw JSON of an argument-constraint
  // document (arg_constraints.h), parsed when the enforcer installs the list.
  std::string constraints;
};

struct SensitivePath {
  std::string prefix;       // "prefix"
  std::string sensitivity;  // "sensitivity"
};

// The zero time as the cache writes an absent timestamp.
inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

struct CloudPolicy {
  std::string id;                 // "id"
  std::string org_id;             // "org_id"
  std::string name;               // "name"
  std::string description;        // "description"
  bool enabled = false;           // "enabled": a disabled policy takes no part
  std::vector<PolicyRule> rules;  // "rules", evaluated in list order
  std::int64_t priority = 0;      // "priority": higher first
  // "created_at", "updated_at": RFC 3339 texts, carried, never interpreted.
  std::string created_at{kZeroTimeText};
  std::string updated_at{kZeroTimeText};
  std::vector<SensitivePath> sensitive_paths;  // "sensitive_paths", left out when empty
};

// Bounds on a policy list, which comes from outside (the control plane or the
// cache file): policies, rules of all policies together, conditions of one
// rule, sensitive paths of all policies together.
inline constexpr std::size_t kMaxPolicies = 4096;
inline constexpr std::size_t kMaxRulesTotal = 65536;
inline constexpr std::size_t kMaxConditionsPerRule = 256;
inline constexpr std::size_t kMaxSensitivePathsTotal = 65536;

// Fails when the list exceeds one of the bounds above, naming it.
Status CheckPolicyBounds(const std::vector<CloudPolicy>& policies);

// Pattern against value: empty or "*" matches everything; otherwise both
// lower-cased, "*x*" (longer than two) by substring, "x*" by prefix, "*x" by
// suffix, else equality. Other stars are literal.
bool GlobMatch(std::string_view pattern, std::string_view value);
// GlobMatch for a value already passed through LowerText.
bool GlobMatchLowered(std::string_view pattern, std::string_view lowered_value);

// Whether some condition occurs in the lower-cased arguments (LowerText of the
// arguments as the call sent them). A condition is lower-cased and stripped
// of its stars; one made only of stars matches nothing, and empty arguments
// match no condition.
bool MatchesAnyConditionLowered(const std::vector<std::string>& conditions, std::string_view lowered_arguments);

}  // namespace tovra::cloud
