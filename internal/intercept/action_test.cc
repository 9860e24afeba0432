#include "internal/intercept/action.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/intercept/host_port.h"

namespace tovra::intercept {
namespace {

TEST(ClassifyAction, NamesEachMethodAndInfersTheVerb) {
  struct Case {
    std::string server, tool, method, want;
  };
  const std::vector<Case> cases = {
      {"GitHub Server", "create_issue", "tools/call", "mcp:github_server:create_issue.create"},
      {"fs", "Read-File", "tools/call", "mcp:fs:read_file.read"},
      {"fs", "file_search", "tools/call", "mcp:fs:file_search.search"},
      {"fs", "_list", "tools/call", "mcp:fs:_list.list"},
      {"img", "resize_image", "tools/call", "mcp:img:resize_image.invoke"},
      {"fs", "searchFiles", "tools/call", "mcp:fs:searchfiles.invoke"},
      {"fs", "delete", "tools/call", "mcp:fs:delete.delete"},
      {"fs", "getfiles-now", "tools/call", "mcp:fs:getfiles_now.invoke"},
      {"p", "anything", "prompts/get", "mcp:p:prompt.get"},
      {"r", "", "resources/read", "mcp:r:resource.read"},
      {"r", "", "resources/list", "mcp:r:resources_list"},
      {"r", "x", "Tools/Call", "mcp:r:tools_call"},  // the method compares exactly
      {"ÄB", "Ölist", "tools/call", "mcp:äb:ölist.list"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyAction(c.server, c.tool, c.method), c.want) << c.tool;
}

TEST(ClassifyHTTPAction, HostMethodAndSlug) {
  struct Case {
    std::string method, host, path, want;
  };
  const std::vector<Case> cases = {
      {"CONNECT", "api.anthropic.com:443", "", "http:api.anthropic.com:connect.root"},
      {"GET", "Example.com", "/v1beta/models", "http:example.com:get.models"},
      {"GET", "example.com", "/v1/v2/123", "http:example.com:get.root"},
      {"POST", "example.com", "/api/projects/123/", "http:example.com:post.projects"},
      {"GET", "example.com", "/api/Users?id=5", "http:example.com:get.users"},
      {"GET", "example.com", "/a/b-c", "http:example.com:get.b_c"},
      {"GET", "example.com", "/", "http:example.com:get.root"},
      {"CONNECT", "[::1]:443", "", "http:[__1]:connect.root"},
      {"CONNECT", "my-host:8443", "", "http:my_host:connect.root"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyHTTPAction(c.method, c.host, c.path), c.want) << c.host << c.path;
}

TEST(StripPort, BracketsAndBareLiterals) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"example.com:8080", "example.com"}, {"example.com", "example.com"}, {"[::1]", "[::1]"},
      {"[::1]:443", "[::1]"},              {"::1", ":"},                   {"host:", "host"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(StripPort(in), want) << in;
}

}  // namespace
}  // namespace tovra::intercept
