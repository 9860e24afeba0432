// The records of the agent registry: agents, API keys, bearer-token answers
// and the identity of a proxied caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::json {
class Writer;
}

namespace tovra::auth {

// One agents row as callers see it (parent_agent_id and depth are not part).
struct Agent {
  std::string id;
  std::string name;
  std::string type;
  std::string description;
  std::string scopes;
  std::string api_key_id;
  std::string creator_id;
  std::string status;
  std::string created_at;
  std::string updated_at;
  std::string provider;
  std::string model;
  std::string tool;
  std::string first_seen_host;
  bool operator==(const Agent&) const = default;
};

// The JSON object of an agent; provider, model, tool and first_seen_host are
// left out when empty.
void WriteAgentJSON(json::Writer& w, const Agent& a);

struct ApiKey {
  std::string id;
  std::string key_hash;
  std::string owner_id;
  std::string label;
  std::string scopes;
  std::string created_at;
  std::optional<std::string> expires_at;
  bool revoked = false;
  std::optional<int64_t> rate_limit_rpm;
};

struct AuthResult {
  std::string type;        // "session" or "api_key"
  std::string subject_id;  // the API key's id
  std::string scopes;      // comma-separated, as stored
  std::optional<int64_t> rate_limit_rpm;
  bool operator==(const AuthResult&) const = default;
};

struct Identity {
  std::string subject_id;
  std::string agent_id;
  std::string agent_name;
  std::string agent_type;
  std::vector<std::string> scopes;
  bool is_agent = false;
  int64_t depth = 0;
  std::string source;  // set by the registry's users, never here
  std::string provider;
  std::string model;
  std::string tool;
  bool operator==(const Identity&) const = default;
};

// Splits on ",", trims white space, keeps the non-empty parts in order.
std::vector<std::string> ParseScopes(std::string_view scopes);

// The identity of an agents row: subject and agent id are its id, depth 0.
Identity IdentityFromAgent(const Agent& a);

}  // namespace tovra::auth
