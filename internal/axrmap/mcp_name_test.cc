#include "internal/axrmap/mcp_name.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovra::axrmap {
namespace {

TEST(SplitMCPName, Table) {
  struct Case {
    std::string name;
    bool ok;
    std::string server;
    std::string tool;
  };
  const std::vector<Case> cases = {
      {"mcp__github__create_issue", true, "github", "create_issue"},
      {"mcp__fs__read__file", true, "fs", "read__file"},  // the tool keeps further "__"
      {"mcp__a__b", true, "a", "b"},
      {"mcp__github", false, "", ""},                      // no tool part
      {"mcp____x", false, "", ""},                         // empty server
      {"mcp__github__", false, "", ""},                    // empty tool
      {"mcp__", false, "", ""},
      {"mcp_", false, "", ""},
      {"MCP__github__x", false, "", ""},                   // the prefix is lower case
      {"Bash", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    const MCPName got = SplitMCPName(c.name);
    EXPECT_EQ(got.ok, c.ok) << c.name;
    EXPECT_EQ(got.server, c.server) << c.name;
    EXPECT_EQ(got.tool, c.tool) << c.name;
  }
}

}  // namespace
}  // namespace tovra::axrmap
