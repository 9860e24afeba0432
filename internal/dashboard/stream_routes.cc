// The three live-stream routes: "/api/events" (new audit rows),
// "/api/agents/graphs/stream" (agent graphs) and "/api/stream/http" (HTTP
// traffic and its domain graph). Each greets its client, then sends what
// its poller broadcasts until the client leaves.
#include "internal/audit/db.h"
#include "internal/audit/queries.h"
#include "internal/dashboard/access.h"
#include "internal/dashboard/http_graph.h"
#include "internal/dashboard/server.h"
#include "internal/json/writer.h"

namespace tovra::dashboard {
namespace {

std::string Finish(json::Writer& w) {
  auto t = w.Finish();
  return t ? std::move(*t) : std::string("{}");
}

}  // namespace

void Server::HandleSSE(Request& req, ResponseWriter& w) {
  ServeStream(w, sse_clients_, kAuditClientQueue, [&](ResponseWriter& out) {
    // The localhost-origin rule once more, for this stream alone.
    const std::string origin = req.Header("Origin");
    if (!origin.empty() && IsLocalhostOrigin(origin)) out.SetHeader("Access-Control-Allow-Origin", origin);
    auto span = audit::IDSpanCount(*audit_db_);
    json::Writer jw;
    jw.BeginObject();
    jw.IntField("total", span ? *span : 0);
    jw.StringField("type", "connected");
    jw.EndObject();
    WriteEvent(out, Finish(jw));
    out.Flush();
  });
}

void Server::HandleGraphStream(Request&, ResponseWriter& w) {
  ServeStream(w, graph_clients_, kGraphClientQueue, [&](ResponseWriter& out) {
    WriteEvent(out, R"({"type":"connected"})");
    out.Flush();
    for (const AgentGraph& g : CurrentGraphs()) {
      json::Writer jw;
      jw.BeginObject();
      jw.Key("graph");
      WriteAgentGraph(jw, g);
      jw.StringField("type", "graph_new");
      jw.EndObject();
      WriteEvent(out, Finish(jw));
    }
    out.Flush();
  });
}

void Server::HandleHTTPStream(Request&, ResponseWriter& w) {
  ServeStream(w, http_stream_clients_, kHTTPClientQueue, [&](ResponseWriter& out) {
    json::Writer jw;
    jw.BeginObject();
    jw.Key("graph");
    if (auto g = BuildHTTPStreamGraph(RingLast(audit::kRecentRows))) {
      WriteHTTPStreamGraph(jw, *g);
    } else {
      jw.Null();
    }
    jw.StringField("type", "connected");
    jw.EndObject();
    WriteEvent(out, Finish(jw));
    out.Flush();
  });
}

}  // namespace tovra::dashboard
