// The local policy file, policy.json in the daemon's data folder: the forward
// proxy's domain rules and body-capture switches, the hook-capture switch,
// the risk-scoring settings and legacy blocks that are carried but not
// interpreted. The daemon loads it once at start-up and hands out copies;
// nothing changes a record after loading, so readers need no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/intercept/risk_config.h"

namespace tovra::intercept {

// A verdict text. Only exactly "deny" refuses a host; every other value, the
// empty text included, lets the request pass.
using Action = std::string;
inline constexpr std::string_view kActionDeny = "deny";
inline constexpr std::string_view kActionAllow = "allow";

struct DomainRule {
  std::string domain;  // a GlobMatch pattern over the host name without port
  Action action;
};

struct ForwardProxyPolicy {
  Action default_action;  // for a host that no rule matches
  std::vector<DomainRule> domains;  // in file order; the first match wins
  bool domains_listed = false;      // the file gave a list (even an empty one), not null or nothing
  std::optional<bool> log_bodies;
  std::int64_t max_body_log_size = 0;
  std::optional<bool> mask_secrets;
  std::optional<bool> tls_interception;
};

struct HookPolicy {
  std::optional<bool> capture_prompt_text;
};

struct BehavioralConfig {
  bool enabled = false;
  bool shadow_mode = false;
};

// Legacy blocks: accepted and carried, not interpreted.
struct ToolRule {
  std::string tool;
  Action action;
};
struct ServerPolicy {
  std::string server;
  Action default_action;
  std::vector<ToolRule> tools;
  bool tools_listed = false;  // as domains_listed
};
struct AuthServiceConfig {
  std::string base_url;
  std::string customer_id;  // passes environment substitution at load
  bool enabled = false;
  std::int64_t timeout_ms = 0;
  std::int64_t key_refresh_seconds = 0;
};
struct CloudConfig {
  std::string url;
  std::string api_key;  // passes environment substitution at load
};

// Blocks held in std::optional are absent when the file has no such key or
// gives null.
struct PolicyConfig {
  std::int64_t version = 0;
  std::string data_dir;
  std::string log_level;
  std::string fail_mode;
  std::vector<ServerPolicy> servers;
  bool servers_listed = false;  // as ForwardProxyPolicy::domains_listed
  std::optional<RiskConfig> risk;
  std::optional<AuthServiceConfig> auth_service;
  bool approval_required = false;
  std::int64_t approval_timeout_seconds = 0;
  std::int64_t rate_limit_rpm = 0;
  std::int64_t rate_limit_burst = 0;
  std::string signature;  // "_signature"
  bool auto_register_agents = false;
  std::string default_agent_scopes;
  std::optional<ForwardProxyPolicy> forward_proxy;
  std::optional<CloudConfig> cloud;
  std::optional<BehavioralConfig> behavioral;
  std::optional<HookPolicy> hook;
};

inline constexpr std::int64_t kPolicyFileCap = 8 << 20;
inline constexpr std::int64_t kDefaultMaxBodyLogSize = 262144;

// The record used when there is no file: version 1, data_dir "~/.tovra",
// log_level "info" and one server entry "*" allowing everything.
PolicyConfig DefaultPolicy();

// Reads the policy file. path names the file itself (at least five bytes,
// ending ".json"), or the folder that holds policy.json; empty means
// $TOVRA_DATA_DIR, else the system data folder. A missing file gives
// DefaultPolicy with data_dir set to a non-empty path as given. Any other
// read failure (link, not a regular file, over 8 MiB) and any decoding error
// is returned unchanged. Otherwise data_dir defaults to the file's folder and
// is expanded by ResolveDataDir, and the four credential values (risk_api's
// api_key and customer_id, cloud's api_key, auth_service's customer_id) get
// their "$ENV{NAME}" references replaced; an unset or empty variable leaves
// its reference and writes one warning line to stderr. Logs nothing else;
// keeps no state.
Result<PolicyConfig> LoadPolicy(std::string_view path);

// A value beginning "~/" joined onto $HOME and cleaned (the rest alone,
// cleaned, when HOME is unset or empty); any other value unchanged.
std::string ResolveDataDir(std::string_view path);

// The accessors give the default when the block or the key is absent.
bool GetLogBodies(const std::optional<ForwardProxyPolicy>& fp);           // true
bool GetMaskSecrets(const std::optional<ForwardProxyPolicy>& fp);         // true
std::int64_t GetMaxBodyLogSize(const std::optional<ForwardProxyPolicy>& fp);  // 262144 unless > 0
bool GetCapturePromptText(const std::optional<HookPolicy>& hook);         // true
bool TLSInterceptionEnabled(const PolicyConfig& p);                       // true
// Whether the forward_proxy block holds tls_interception (either value).
bool TLSInterceptionConfigured(const PolicyConfig& p);
std::int64_t GetApprovalTimeout(const PolicyConfig& p);  // 300 unless > 0
std::int64_t GetRateLimitRpm(const PolicyConfig& p);     // 60 unless > 0
std::int64_t GetRateLimitBurst(const PolicyConfig& p);   // 10 unless > 0
// "open" only for exactly "open"; "closed" otherwise.
std::string_view GetFailMode(const PolicyConfig& p);

}  // namespace tovra::intercept
