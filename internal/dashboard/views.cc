// "/api/audit", the audit log with filters and paging, and "/api/es/events",
// the events the cloud forwarder holds now.
#include "internal/audit/db.h"
#include "internal/audit/queries.h"
#include "internal/dashboard/audit_entry_json.h"
#include "internal/dashboard/json_answer.h"
#include "internal/dashboard/query_params.h"
#include "internal/dashboard/server.h"
#include "internal/json/writer.h"

namespace tovra::dashboard {
namespace {

constexpr std::int64_t kDefaultRecentEvents = 200;
constexpr std::int64_t kMaxRecentEvents = 1000;

}  // namespace

void Server::HandleAudit(Request& req, ResponseWriter& w) {
  audit::QueryOpts q;
  q.limit = QueryInt(req, "limit");
  q.offset = QueryInt(req, "offset");
  q.process_pid = QueryInt(req, "pid");
  q.verdict = QueryValue(req, "verdict");
  q.tool_name = QueryValue(req, "tool");
  q.server_name = QueryValue(req, "server");
  q.agent_name = QueryValue(req, "agent");
  q.session_id = QueryValue(req, "session_id");
  auto page = audit::Query(*audit_db_, q);
  if (!page) return WriteJSONError(w, 500, page.error().Text());
  json::Writer jw;
  jw.BeginObject();
  jw.Key("entries");
  WriteAuditEntries(jw, page->rows);
  jw.IntField("limit", q.limit);
  jw.IntField("offset", q.offset);
  jw.IntField("total", page->total);
  jw.EndObject();
  auto text = jw.Finish();
  if (!text) return WriteJSONError(w, 500, text.error().Text());
  WriteJSON(w, 200, *text);
}

void Server::HandleESEvents(Request& req, ResponseWriter& w) {
  std::int64_t limit = QueryInt(req, "limit");
  if (limit < 1 || limit > kMaxRecentEvents) limit = kDefaultRecentEvents;
  std::vector<std::string> events;
  if (opts_.recent_events) events = opts_.recent_events(static_cast<int>(limit));
  json::Writer jw;
  jw.BeginObject();
  jw.IntField("count", static_cast<std::int64_t>(events.size()));
  jw.Key("events");
  jw.BeginArray();
  for (const std::string& e : events) jw.Raw(e);
  jw.EndArray();
  jw.EndObject();
  auto text = jw.Finish();
  if (!text) return WriteJSONError(w, 500, text.error().Text());
  WriteJSON(w, 200, *text);
}

}  // namespace tovra::dashboard
