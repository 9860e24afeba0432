// Who a hook event belongs to: the process anchor the daemon attributes it
// by, and the identifiers an agent's payload claims for itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovra::identity {

// "stable", "alias" or "malformed" as the adapters use them.
using AliasQuality = std::string;

struct Alias {
  std::string kind;  // "session_id", "tool_use_id", "agent_id", "tool_name_raw", ...
  std::string value;
  AliasQuality quality;
  std::string source;  // "payload" or "env"

  bool operator==(const Alias&) const = default;
};

struct Anchor {
  std::int64_t self_pid = 0;
  std::int64_t parent_pid = 0;
  std::string scope;   // "host" or "container"
  std::string signal;  // "flag", "dockerenv", "containerenv" or "default"
  std::string user;    // the account's name; empty when unknown
};

// The anchor of this process. The flag (trimmed, any letter case) "host" or
// "container" decides the scope; anything else reads the container marker
// files. The caller passes the account name it looked up.
Anchor Resolve(std::string_view scope_flag, std::string user);

// nullopt when an envelope with this session id can be attributed, else why
// not.
std::optional<std::string> Usable(const Anchor& a, std::string_view session_id);

}  // namespace tovra::identity
