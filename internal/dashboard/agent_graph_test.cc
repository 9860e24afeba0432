#include "internal/dashboard/agent_graph.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/dashboard/audit_rows_test_support.h"
#include "internal/dashboard/server_test_support.h"
#include "internal/json/writer.h"

namespace tovra::dashboard {
namespace {

using ::testing::HasSubstr;
using testing::ToolRow;

audit::Entry Row(std::int64_t id, std::string agent, std::string tool, std::string ts) {
  audit::Entry e = ToolRow(std::move(agent), std::move(tool), std::move(ts));
  e.id = id;
  return e;
}

audit::AgentRelationshipRow Rel(std::string parent, std::string child, std::string first, std::string last) {
  audit::AgentRelationshipRow r;
  r.parent_agent = std::move(parent);
  r.child_agent = std::move(child);
  r.first_seen = std::move(first);
  r.last_seen = std::move(last);
  return r;
}

TEST(StableHashTest, IsTheFirstEightDigestBytesInHex) {
  EXPECT_EQ(StableHash(""), "e3b0c44298fc1c14");
  EXPECT_EQ(StableNodeID("g", "a"), StableHash("g:a"));
}

TEST(InferNodeTypeTest, TestsSubstringsInOrder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"spawn_agent", "router"},   {"Create_Agent_X", "router"}, {"run_shell_command", "tool"},
      {"execute_read", "tool"},    {"get_file", "evaluator"},    {"list_dirs", "evaluator"},
      {"write_file", "worker"},    {"delete_row", "worker"},     {"noop", "tool"},
  };
  for (const auto& [tool, want] : cases) EXPECT_EQ(InferNodeType(tool), want) << tool;
}

TEST(BuildAgentGraphsTest, OneAgentWithThreeToolsAndItsHTTPRowsLeftOut) {
  audit::Entry unnamed = Row(1, "a1", "read_file", "2026-01-01T00:00:01Z");
  unnamed.agent_name.reset();
  const std::vector<audit::Entry> rows = {unnamed, Row(2, "a1", "http:api.example:get.x", "2026-01-01T00:00:02Z"),
                                          Row(3, "a1", "write_file", "2026-01-01T00:00:03Z"),
                                          Row(4, "a1", "noop", "2026-01-01T00:00:04Z")};
  const std::vector<AgentGraph> graphs = BuildAgentGraphs(rows, {});
  ASSERT_EQ(graphs.size(), 1u);
  const AgentGraph& g = graphs[0];
  EXPECT_EQ(g.ID, StableHash("a1"));
  EXPECT_EQ(g.RootAgentName, "a1");  // the first row had no name
  ASSERT_EQ(g.TotalNodes, 4);
  EXPECT_EQ(g.Nodes[0].Type, "orchestrator");
  EXPECT_FALSE(g.Nodes[0].ParentID);
  EXPECT_EQ(g.Nodes[1].ID, StableNodeID(g.ID, "tool-1"));
  EXPECT_EQ(g.Nodes[2].ID, StableNodeID(g.ID, "tool-3"));
  EXPECT_EQ(g.Nodes[3].ID, StableNodeID(g.ID, "tool-4"));
  EXPECT_EQ(*g.Nodes[1].ParentID, g.Nodes[0].ID);
  EXPECT_EQ(g.Nodes[1].Metadata.Tool, "srv.read_file");
  EXPECT_EQ(g.StartedAt, "2026-01-01T00:00:01Z");
  EXPECT_EQ(g.CompletedAt, "2026-01-01T00:00:04Z");  // the HTTP row still counts as seen

  json::Writer w;
  WriteAgentGraph(w, g);
  const std::string text = *w.Finish();
  EXPECT_EQ(text.rfind("{\"id\":\"" + g.ID + "\",\"rootAgentId\":\"a1\",\"rootAgentName\":\"a1\",\"nodes\":[", 0), 0u);
  EXPECT_THAT(text, HasSubstr("\"type\":\"orchestrator\",\"status\":\"completed\",\"parentId\":null,"
                              "\"metadata\":{\"startedAt\":\"2026-01-01T00:00:01Z\",\"completedAt\":"));
  EXPECT_THAT(text, HasSubstr("\"totalNodes\":4,\"metadata\":{\"trigger\":\"mcp\"}}"));
}

TEST(BuildAgentGraphsTest, VerdictsMarkNodesAndTheGraph) {
  struct Case {
    std::string verdict, node_status, graph_status, error;
  };
  const std::vector<Case> cases = {
      {"allow", "completed", "completed", ""},
      {"failed", "failed", "completed", "failed: read_file"},
      {"scope_denied", "failed", "failed", "scope_denied: read_file"},
      {"deny", "failed", "failed", "deny: read_file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verdict);
    audit::Entry r = Row(1, "a", "read_file", "t1");
    r.verdict = c.verdict;
    const std::vector<AgentGraph> g = BuildAgentGraphs({r}, {});
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].Nodes[1].Status, c.node_status);
    EXPECT_EQ(g[0].Status, c.graph_status);
    EXPECT_EQ(g[0].Nodes[1].Metadata.Error, c.error);
  }
}

TEST(BuildAgentGraphsTest, RelationshipsJoinChildrenAndHeadGraphsOfRowlessParents) {
  // The child's rows name no parent; the relationship does, and the parent
  // has no rows of its own.
  const std::vector<audit::Entry> rows = {Row(1, "child", "read_file", "2026-01-01T00:00:05Z")};
  const std::vector<AgentGraph> graphs =
      BuildAgentGraphs(rows, {Rel("boss", "child", "2026-01-01T00:00:00Z", "2026-01-01T00:00:09Z"),
                              Rel("boss", "ghost", "2026-01-01T00:00:00Z", "2026-01-01T00:00:01Z")});
  ASSERT_EQ(graphs.size(), 1u);
  const AgentGraph& g = graphs[0];
  EXPECT_EQ(g.RootAgentID, "boss");
  EXPECT_EQ(g.RootAgentName, "boss");
  EXPECT_EQ(g.StartedAt, "2026-01-01T00:00:00Z");
  EXPECT_EQ(g.CompletedAt, "2026-01-01T00:00:09Z");
  ASSERT_EQ(g.TotalNodes, 3);  // boss, child, child's tool; "ghost" gets no record
  const AgentGraphNode* child = nullptr;
  for (const AgentGraphNode& n : g.Nodes) {
    if (n.AgentID == "child" && n.Type == "worker") child = &n;
  }
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(*child->ParentID, StableNodeID(g.ID, "boss"));
}

TEST(BuildAgentGraphsTest, TwoAgentsNamingEachOtherAreBothRoots) {
  audit::Entry a = Row(1, "a", "read_file", "2026-01-01T00:00:01Z");
  a.parent_agent_id = "b";
  audit::Entry b = Row(2, "b", "read_file", "2026-01-01T00:00:02Z");
  b.parent_agent_id = "a";
  const std::vector<AgentGraph> graphs = BuildAgentGraphs({a, b}, {});
  ASSERT_EQ(graphs.size(), 2u);
  // Latest start first.
  EXPECT_EQ(graphs[0].RootAgentID, "b");
  EXPECT_EQ(graphs[1].RootAgentID, "a");
  for (const AgentGraph& g : graphs) {
    EXPECT_EQ(g.Nodes[0].Type, "orchestrator");
    EXPECT_EQ(g.TotalNodes, 2);
  }
}

TEST(NodeEventsForAgentTest, KindsAndData) {
  audit::Entry spawn = Row(1, "a", "Task", "t1");
  spawn.spawn_detected = "yes";
  audit::Entry denied = Row(2, "a", "rm", "t2");
  denied.verdict = "flag_denied";
  denied.risk_level = "";
  denied.risk_score = 90;
  audit::Entry other = Row(3, "b", "rm", "t3");
  const std::vector<AgentNodeEvent> ev = NodeEventsForAgent({spawn, denied, other, Row(4, "a", "ls", "t4")}, "a");
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].EventType, "delegation");
  EXPECT_EQ(ev[1].EventType, "decision");
  EXPECT_EQ(ev[2].EventType, "tool_call");
  json::Writer w;
  WriteAgentNodeEvent(w, ev[1]);
  EXPECT_EQ(*w.Finish(),
            R"({"id":"evt-2","graphId":"","nodeId":"","agentId":"a","eventType":"decision","timestamp":"t2",)"
            R"("data":{"method":"tools/call","risk_level":"","server_name":"srv","tool_name":"rm"},)"
            R"("riskScore":90,"verdict":"flag_denied"})");
}

class GraphRoutesTest : public testing::ServerFixture {
 protected:
  RecordedResponse Get(const std::string& target, std::string method = "GET") {
    return Do(testing::Call{.method = std::move(method), .target = target, .headers = {{"Authorization", Bearer()}}});
  }
};

TEST_F(GraphRoutesTest, ListGraphByIDAndNodeEvents) {
  EXPECT_EQ(Get("/api/agents/graphs").body, "{\"graphs\":null}\n");
  testing::Insert(*srv_, {ToolRow("a1", "read_file", "2026-01-01T00:00:01Z"),
                          ToolRow("a1", "write_file", "2026-01-01T00:00:02Z")});
  const std::string gid = StableHash("a1");
  const std::string node = StableNodeID(gid, "a1");
  struct Case {
    std::string method, target;
    int status;
    std::string contains;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/agents/graphs", 200, "\"rootAgentId\":\"a1\""},
      {"POST", "/api/agents/graphs", 405, "{\"error\":\"use GET\"}"},
      {"GET", "/api/agents/graphs/" + gid, 200, "\"totalNodes\":3"},
      {"GET", "/api/agents/graphs/" + gid + "/", 400, "{\"error\":\"invalid path\"}"},
      {"GET", "/api/agents/graphs/0000000000000000", 404, "{\"error\":\"graph not found\"}"},
      {"GET", "/api/agents/graphs/" + gid + "/nodes/nope/events", 404, "{\"error\":\"node not found\"}"},
      {"GET", "/api/agents/graphs/" + gid + "/nodes/" + node + "/events", 200,
       "{\"id\":\"evt-2\",\"graphId\":\"" + gid + "\",\"nodeId\":\"" + node + "\""},
      {"POST", "/api/agents/graphs/" + gid, 405, "{\"error\":\"use GET\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    RecordedResponse r = Get(c.target, c.method);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.body, HasSubstr(c.contains));
  }
}

}  // namespace
}  // namespace tovra::dashboard
