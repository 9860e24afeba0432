#include "internal/axrmap/mcp_name.h"

namespace tovra::axrmap {

MCPName SplitMCPName(std::string_view name) {
  constexpr std::string_view kPrefix = "mcp__";
  if (name.size() <= 4 || !name.starts_with(kPrefix)) return {};
  const std::string_view rest = name.substr(kPrefix.size());
  const std::size_t sep = rest.find("__");
  if (sep == std::string_view::npos) return {};
  MCPName out{rest.substr(0, sep), rest.substr(sep + 2), true};
  if (out.server.empty() || out.tool.empty()) return {};
  return out;
}

}  // namespace tovra::axrmap
