#include "internal/behavioral/bridge.h"

#include <array>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/behavioral/hash.h"
#include "internal/textfmt/ascii.h"

namespace tovra::behavioral {
namespace {

const std::unordered_map<std::string_view, std::string_view>& ToolVerbs() {
  static const auto* m = new std::unordered_map<std::string_view, std::string_view>{
      {"bash", "execute"},       {"toolsearch", "search"},      {"edit", "update"},       {"websearch", "search"},
      {"multiedit", "update"},   {"webfetch", "read"},          {"agent", "execute"},     {"askuserquestion", "read"},
      {"skill", "execute"},      {"notebookedit", "update"},    {"task", "execute"},      {"glob", "search"},
      {"todowrite", "update"},   {"grep", "search"},            {"taskcreate", "create"}, {"ls", "list"},
      {"taskupdate", "update"},  {"lsp", "read"},               {"taskstop", "delete"},   {"monitor", "read"},
      {"taskget", "read"},       {"sendmessage", "send"},       {"tasklist", "list"},     {"pushnotification", "send"},
  };
  return *m;
}

constexpr std::array<std::string_view, 13> kVerbs = {"list",   "get",    "read",    "search", "write",
                                                     "create", "update", "delete",  "execute", "run",
                                                     "send",   "upload", "download"};

}  // namespace

std::string InferVerb(std::string_view tool) {
  const std::string lower = textfmt::LowerASCII(tool);
  if (auto it = ToolVerbs().find(lower); it != ToolVerbs().end()) return std::string(it->second);
  for (std::string_view v : kVerbs) {
    if (lower == v || (lower.size() > v.size() && lower.starts_with(v) && lower[v.size()] == '_')) {
      return std::string(v);
    }
  }
  if (lower.ends_with("_file") || lower.ends_with("_content")) return "read";
  return "unknown";
}

CanonicalTool CanonicalFromProxyTool(std::string_view name) {
  if (name.starts_with("mcp__")) {
    const std::string_view rest = name.substr(5);
    const auto sep = rest.find("__");
    if (sep != std::string_view::npos) {
      const std::string server(rest.substr(0, sep));
      const std::string tool(rest.substr(sep + 2));
      return {"mcp:" + server + ":" + tool + "." + InferVerb(tool), server, tool};
    }
  }
  return {"tool:unknown:" + std::string(name) + "." + InferVerb(name), "unknown", std::string(name)};
}

ActionContext NewActionContextFromForwardProxy(const ProxyToolCall& call) {
  CanonicalTool c = CanonicalFromProxyTool(call.tool_name);
  ActionContext ctx;
  std::string agent = !call.agent_id.empty()       ? call.agent_id
                      : !call.alt_agent_id.empty() ? call.alt_agent_id
                                                   : call.session_id;
  if (agent.empty()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(call.timestamp.time_since_epoch()).count();
    agent = fmt::format("anon-{}-{}", call.pid, ms);
  }
  ctx.agent_id = agent;
  ctx.root_agent_id = agent;
  ctx.session_id = call.session_id;
  ctx.canonical_action = std::move(c.canonical);
  ctx.tool_name = std::move(c.tool);
  ctx.server_name = std::move(c.server);
  ctx.resource_hash = call.tool_args.empty() ? 0 : Hash64(call.tool_args);
  ctx.timestamp = call.timestamp;
  ctx.depth = 0;
  ctx.parent_index = -1;
  ctx.group_id = call.provider;
  return ctx;
}

}  // namespace tovra::behavioral
