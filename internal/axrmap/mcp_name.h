// MCP tool names: agents call a tool of an MCP server as
// "mcp__<server>__<tool>".
#pragma once

#include <string_view>

namespace tovra::axrmap {

struct MCPName {
  std::string_view server;  // views into the name given; empty when !ok
  std::string_view tool;    // keeps any further "__"
  bool ok = false;
};

// Splits an MCP tool name. ok only when the name is longer than 4 bytes,
// starts with "mcp__", and both the server (up to the next "__") and the
// tool (the rest) are non-empty; otherwise both parts are empty.
MCPName SplitMCPName(std::string_view name);

}  // namespace tovra::axrmap
