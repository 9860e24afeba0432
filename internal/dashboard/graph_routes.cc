// "/api/agents/graphs" (every current agent graph), "/api/agents/graphs/{id}"
// and its node events, and "/api/stream/http/graph" (the HTTP traffic graph).
#include "internal/audit/db.h"
#include "internal/audit/queries.h"
#include "internal/dashboard/http_graph.h"
#include "internal/dashboard/json_answer.h"
#include "internal/dashboard/server.h"
#include "internal/json/writer.h"

namespace tovra::dashboard {
namespace {

constexpr std::int64_t kNodeEventRows = 100;

void Answer(ResponseWriter& w, json::Writer& jw) {
  auto text = jw.Finish();
  if (!text) return WriteJSONError(w, 500, text.error().Text());
  WriteJSON(w, 200, *text);
}

std::vector<std::string_view> SplitAll(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t i = s.find('/');
    parts.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return parts;
    s.remove_prefix(i + 1);
  }
}

}  // namespace

void Server::HandleAgentGraphs(Request& req, ResponseWriter& w) {
  if (req.method != "GET") return WriteJSONError(w, 405, "use GET");
  json::Writer jw;
  jw.BeginObject();
  jw.Key("graphs");
  WriteAgentGraphs(jw, CurrentGraphs());
  jw.EndObject();
  Answer(w, jw);
}

void Server::HandleAgentGraphByID(Request& req, ResponseWriter& w) {
  if (req.method != "GET") return WriteJSONError(w, 405, "use GET");
  const std::string_view rest = std::string_view(req.path).substr(std::string_view("/api/agents/graphs/").size());
  const std::vector<std::string_view> parts = SplitAll(rest);
  const bool node_events = parts.size() == 4 && parts[1] == "nodes" && parts[3] == "events";
  if (parts.size() != 1 && !node_events) return WriteJSONError(w, 400, "invalid path");
  const std::vector<AgentGraph> graphs = CurrentGraphs();
  const AgentGraph* graph = nullptr;
  for (const AgentGraph& g : graphs) {
    if (g.ID == parts[0]) {
      graph = &g;
      break;
    }
  }
  if (graph == nullptr) return WriteJSONError(w, 404, "graph not found");
  json::Writer jw;
  if (!node_events) {
    WriteAgentGraph(jw, *graph);
    return Answer(w, jw);
  }
  std::string agent_name;
  for (const AgentGraphNode& n : graph->Nodes) {
    if (n.ID == parts[2]) {
      agent_name = n.AgentName;
      break;
    }
  }
  if (agent_name.empty()) return WriteJSONError(w, 404, "node not found");
  std::vector<AgentNodeEvent> events;
  audit::QueryOpts q;
  q.limit = kNodeEventRows;
  q.agent_name = agent_name;
  if (auto page = audit::Query(*audit_db_, q); page) events = NodeEventsForAgent(page->rows, agent_name);
  jw.BeginObject();
  jw.Key("events");
  if (events.empty()) {
    jw.Null();
  } else {
    jw.BeginArray();
    for (AgentNodeEvent& e : events) {
      e.GraphID = std::string(parts[0]);
      e.NodeID = std::string(parts[2]);
      WriteAgentNodeEvent(jw, e);
    }
    jw.EndArray();
  }
  jw.EndObject();
  Answer(w, jw);
}

void Server::HandleHTTPStreamGraph(Request& req, ResponseWriter& w) {
  if (req.method != "GET") return WriteJSONError(w, 405, "use GET");
  json::Writer jw;
  jw.BeginObject();
  jw.Key("graph");
  if (auto g = BuildHTTPStreamGraph(RingLast(audit::kRecentRows))) {
    WriteHTTPStreamGraph(jw, *g);
  } else {
    jw.Null();
    jw.StringField("message", "no HTTP traffic yet");
  }
  jw.EndObject();
  Answer(w, jw);
}

}  // namespace tovra::dashboard
