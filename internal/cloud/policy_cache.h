// The file cloud_policies.json in the enforcer's cache directory: the last
// policy list installed, so that a restarted process has rules before the
// control plane answers. Its "hash" is the list's hash as it was installed;
// a loader never trusts it as confirmation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cloud/policy_rule.h"
#include "internal/errors/error.h"

namespace tovra::cloud {

inline constexpr std::string_view kPolicyCacheFileName = "cloud_policies.json";
inline constexpr std::int64_t kPolicyCacheReadCap = 64 << 20;

struct PolicyCache {
  std::vector<CloudPolicy> policies;  // "policies"
  std::string hash;                   // "hash"
};

// The file's JSON: indented by two spaces, texts as they are (no HTML
// escaping). Fails when a rule's constraints are not valid JSON.
Result<std::string> EncodePolicyCache(const std::vector<CloudPolicy>& policies, std::string_view hash);

// Reads the file's JSON; keys the records do not have are ignored. Fails on
// a wrong type, a timestamp that is not RFC 3339, or a list beyond the
// bounds of CheckPolicyBounds.
Result<PolicyCache> DecodePolicyCache(std::string_view json_text);
// The policies endpoint's answer: a JSON array of policies, within the same
// bounds as the cache.
Result<std::vector<CloudPolicy>> DecodeCloudPolicyList(std::string_view json_text);

// Writes encoded bytes as the cache file of dir, creating dir (0755), the file
// replaced atomically and flushed to disk (0644). Failures are logged as
// warnings, success at debug level with the policy count; nothing for an
// empty dir.
void WritePolicyCacheFile(std::string_view dir, std::string_view encoded, std::size_t policy_count);

// The cache of dir, read without following a final link and capped at
// kPolicyCacheReadCap. nullopt, silently, when dir is empty or the file does
// not exist; nullopt with a warning when the file is present but unreadable
// (a link, a directory, too large, no access) or not a valid cache.
std::optional<PolicyCache> LoadPolicyCacheFile(std::string_view dir);

}  // namespace tovra::cloud
