// Short, stable names for observed actions: "mcp:<server>:<tool>.<verb>" for
// MCP requests and "http:<host>:<method>.<slug>" for proxied HTTP requests
// and CONNECTs. The names group and display calls; nothing parses them back.
#pragma once

#include <string>
#include <string_view>

namespace tovra::intercept {

// The name of one MCP request of method (compared exactly) to tool on server.
std::string ClassifyAction(std::string_view server, std::string_view tool, std::string_view method);

// The name of one HTTP request or CONNECT; host may carry a port (dropped)
// and path a query (ignored).
std::string ClassifyHTTPAction(std::string_view method, std::string_view host, std::string_view path);

}  // namespace tovra::intercept
