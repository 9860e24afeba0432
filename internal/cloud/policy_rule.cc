#include "internal/cloud/policy_rule.h"

#include <algorithm>

#include "internal/cloud/policy_text.h"

namespace tovra::cloud {
namespace {

// s lower-cased, without a copy when it has nothing to lower (the usual case
// for patterns and conditions).
std::string_view Lowered(std::string_view s, std::string* buf) {
  for (char c : s) {
    if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80) {
      *buf = LowerText(s);
      return *buf;
    }
  }
  return s;
}

}  // namespace

Status CheckPolicyBounds(const std::vector<CloudPolicy>& policies) {
  if (policies.size() > kMaxPolicies) {
    return Fail(Errorf("{} policies exceed the limit of {}", policies.size(), kMaxPolicies));
  }
  std::size_t rules = 0;
  std::size_t paths = 0;
  for (const CloudPolicy& p : policies) {
    rules += p.rules.size();
    paths += p.sensitive_paths.size();
    for (const PolicyRule& r : p.rules) {
      if (r.conditions.size() > kMaxConditionsPerRule) {
        return Fail(Errorf("a rule of policy {} has {} conditions, more than the limit of {}", p.id,
                           r.conditions.size(), kMaxConditionsPerRule));
      }
    }
  }
  if (rules > kMaxRulesTotal) return Fail(Errorf("{} rules exceed the limit of {}", rules, kMaxRulesTotal));
  if (paths > kMaxSensitivePathsTotal) {
    return Fail(Errorf("{} sensitive paths exceed the limit of {}", paths, kMaxSensitivePathsTotal));
  }
  return {};
}

bool GlobMatchLowered(std::string_view pattern, std::string_view value) {
  if (pattern.empty() || pattern == "*") return true;
  std::string buf;
  const std::string_view pv = Lowered(pattern, &buf);
  if (pv.size() > 2 && pv.front() == '*' && pv.back() == '*') {
    return value.find(pv.substr(1, pv.size() - 2)) != std::string_view::npos;
  }
  if (pv.back() == '*') return value.starts_with(pv.substr(0, pv.size() - 1));
  if (pv.front() == '*') return value.ends_with(pv.substr(1));
  return value == pv;
}

bool GlobMatch(std::string_view pattern, std::string_view value) {
  if (pattern.empty() || pattern == "*") return true;
  return GlobMatchLowered(pattern, LowerText(value));
}

bool MatchesAnyConditionLowered(const std::vector<std::string>& conditions, std::string_view lowered_arguments) {
  if (lowered_arguments.empty()) return false;
  std::string buf;
  for (const std::string& c : conditions) {
    std::string_view needle = Lowered(c, &buf);
    if (needle.find('*') != std::string_view::npos) {
      if (needle.data() != buf.data()) buf.assign(needle);
      std::erase(buf, '*');
      if (buf.empty()) continue;
      needle = buf;
    }
    if (lowered_arguments.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace tovra::cloud
