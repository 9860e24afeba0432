// The local API's graph builds over a full recent-rows window: the agent
// graphs (BM_BuildAgentGraphs) and the HTTP traffic graph
// (BM_BuildHTTPStreamGraph) over 5000 ring rows of twelve agents in three
// trees, a fifth of them HTTP rows, beside the floor of copying those rows
// out of the ring (BM_RingLast5000), which every build starts from. Goal:
// each build within 5x of the copy and under 25 ms. Figures: bench/RESULTS.md.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/audit/recent_ring.h"
#include "internal/dashboard/agent_graph.h"
#include "internal/dashboard/http_graph.h"

namespace {

using namespace tovra;

constexpr int kRows = 5000;
constexpr int kAgents = 12;

audit::RecentRing& Ring() {
  static audit::RecentRing* ring = [] {
    auto* r = new audit::RecentRing();
    const char* tools[] = {"read_file", "write_file", "run_shell_command", "list_dir", "spawn_agent", "get_url"};
    for (int i = 1; i <= kRows; ++i) {
      audit::Entry e;
      e.id = i;
      e.timestamp = fmt::format("2026-12-28T{:02}:{:02}:{:02}Z", i / 3600, (i / 60) % 60, i % 60);
      e.verdict = i % 37 == 0 ? "deny" : "allow";
      e.risk_score = i % 100;
      e.risk_level = i % 100 > 70 ? "high" : "low";
      const int agent = i % kAgents;
      e.agent_id = fmt::format("agent-{}", agent);
      e.agent_name = fmt::format("agent {}", agent);
      // Agents 0, 4 and 8 head trees; the others name the head before them.
      if (agent % 4 != 0) e.parent_agent_id = fmt::format("agent-{}", agent - 1);
      e.session_id = fmt::format("sess-{}", agent);
      if (i % 5 == 0) {
        const std::string host = fmt::format("api{}.example", i % 7);
        e.server_name = host;
        e.direction = i % 10 == 0 ? "response" : "request";
        e.method = i % 3 == 0 ? "POST" : "GET";
        e.tool_name = "http:" + host + ":get.v1_items";
        e.arguments_json = fmt::format(R"({{"url":"https://{}/v1/items/{}","method":"GET","body_preview":"{}"}})", host,
                                       i, std::string(240, 'b'));
        if (e.direction == "response") e.response_json = R"({"status":200,"content_type":"application/json"})";
      } else {
        e.server_name = "mcp-server";
        e.direction = "request";
        e.method = "tools/call";
        e.tool_name = tools[i % 6];
        e.arguments_json = fmt::format(R"({{"path":"/work/project/src/file_{}.cc","limit":200}})", i);
        e.response_json = std::string(160, 'r');
      }
      r->Add(std::move(e));
    }
    return r;
  }();
  return *ring;
}

std::vector<audit::AgentRelationshipRow> Relationships() {
  std::vector<audit::AgentRelationshipRow> rels;
  for (int a = 1; a < kAgents; ++a) {
    if (a % 4 == 0) continue;
    audit::AgentRelationshipRow r;
    r.parent_agent = fmt::format("agent-{}", a - 1);
    r.child_agent = fmt::format("agent-{}", a);
    r.first_seen = "2026-12-28T00:00:00Z";
    r.last_seen = "2026-12-28T01:00:00Z";
    rels.push_back(r);
  }
  return rels;
}

void BM_RingLast5000(benchmark::State& state) {
  audit::RecentRing& ring = Ring();
  for (auto _ : state) {
    std::vector<audit::Entry> rows = ring.Last(kRows);
    benchmark::DoNotOptimize(rows.data());
  }
}
BENCHMARK(BM_RingLast5000)->Unit(benchmark::kMillisecond);

void BM_BuildAgentGraphs(benchmark::State& state) {
  const std::vector<audit::Entry> rows = Ring().Last(kRows);
  const std::vector<audit::AgentRelationshipRow> rels = Relationships();
  std::size_t nodes = 0;
  for (auto _ : state) {
    std::vector<dashboard::AgentGraph> graphs = dashboard::BuildAgentGraphs(rows, rels);
    nodes = 0;
    for (const auto& g : graphs) nodes += g.Nodes.size();
    benchmark::DoNotOptimize(graphs.data());
  }
  state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_BuildAgentGraphs)->Unit(benchmark::kMillisecond);

void BM_BuildHTTPStreamGraph(benchmark::State& state) {
  const std::vector<audit::Entry> rows = Ring().Last(kRows);
  std::size_t domains = 0;
  for (auto _ : state) {
    auto g = dashboard::BuildHTTPStreamGraph(rows);
    domains = g ? g->Domains.size() : 0;
    benchmark::DoNotOptimize(g);
  }
  state.counters["domains"] = static_cast<double>(domains);
}
BENCHMARK(BM_BuildHTTPStreamGraph)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
