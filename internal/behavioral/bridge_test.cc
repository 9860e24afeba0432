#include "internal/behavioral/bridge.h"

#include <gtest/gtest.h>

#include "internal/behavioral/hash.h"

namespace tovra::behavioral {
namespace {

TEST(ProxyBridge, CanonicalActionsAndVerbs) {
  struct Case {
    const char* name;
    const char* canonical;
    const char* server;
    const char* tool;
  };
  const Case cases[] = {
      {"mcp__github__create_issue", "mcp:github:create_issue.create", "github", "create_issue"},
      {"mcp__srv__a__b", "mcp:srv:a__b.unknown", "srv", "a__b"},
      {"mcp__srv", "tool:unknown:mcp__srv.unknown", "unknown", "mcp__srv"},
      {"Bash", "tool:unknown:Bash.execute", "unknown", "Bash"},
      {"Read", "tool:unknown:Read.read", "unknown", "Read"},
      {"get_weather", "tool:unknown:get_weather.get", "unknown", "get_weather"},
      {"update", "tool:unknown:update.update", "unknown", "update"},
      {"fetch_file", "tool:unknown:fetch_file.read", "unknown", "fetch_file"},
      {"frobnicate", "tool:unknown:frobnicate.unknown", "unknown", "frobnicate"},
  };
  for (const auto& c : cases) {
    const CanonicalTool t = CanonicalFromProxyTool(c.name);
    EXPECT_EQ(t.canonical, c.canonical) << c.name;
    EXPECT_EQ(t.server, c.server) << c.name;
    EXPECT_EQ(t.tool, c.tool) << c.name;
  }
  EXPECT_EQ(InferVerb("TodoWrite"), "update");
  EXPECT_EQ(InferVerb("reader"), "unknown");
}

TEST(ProxyBridge, ContextTakesTheFirstAgentLabelOrAnAnonymousOne) {
  ProxyToolCall call;
  call.timestamp = Time(std::chrono::milliseconds(1700000000123));
  call.tool_name = "mcp__fs__read_file";
  call.tool_args = R"({"path":"/tmp/x"})";
  call.provider = "anthropic";
  call.pid = 4242;
  ActionContext anon = NewActionContextFromForwardProxy(call);
  EXPECT_EQ(anon.agent_id, "anon-4242-1700000000123");
  EXPECT_EQ(anon.root_agent_id, anon.agent_id);
  EXPECT_EQ(anon.group_id, "anthropic");
  EXPECT_EQ(anon.resource_hash, Hash64(call.tool_args));
  EXPECT_EQ(anon.depth, 0);
  EXPECT_EQ(anon.parent_index, -1);
  EXPECT_EQ(anon.canonical_action, "mcp:fs:read_file.read");
  EXPECT_EQ(anon.server_name, "fs");
  EXPECT_EQ(anon.tool_name, "read_file");
  call.session_id = "sess";
  EXPECT_EQ(NewActionContextFromForwardProxy(call).agent_id, "sess");
  call.alt_agent_id = "alt";
  EXPECT_EQ(NewActionContextFromForwardProxy(call).agent_id, "alt");
  call.agent_id = "agent";
  call.tool_args.clear();
  const ActionContext named = NewActionContextFromForwardProxy(call);
  EXPECT_EQ(named.agent_id, "agent");
  EXPECT_EQ(named.session_id, "sess");
  EXPECT_EQ(named.resource_hash, 0U);
}

}  // namespace
}  // namespace tovra::behavioral
