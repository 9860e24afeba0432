// The proxy action bridge: a tool call seen by the forward proxy as an
// action for the behavioural scorer (a canonical action with a verb, a
// resource hash and an agent id).
#pragma once

#include <string>

#include "internal/behavioral/action.h"

namespace tovra::behavioral {

struct ProxyToolCall {
  Time timestamp{};
  std::string tool_name;
  std::string tool_args;
  std::string provider;
  std::string agent_id;
  std::string session_id;
  int pid = 0;
  std::string alt_agent_id;
};

struct CanonicalTool {
  std::string canonical;
  std::string server;
  std::string tool;
};

CanonicalTool CanonicalFromProxyTool(std::string_view name);
std::string InferVerb(std::string_view tool);
ActionContext NewActionContextFromForwardProxy(const ProxyToolCall& call);

}  // namespace tovra::behavioral
