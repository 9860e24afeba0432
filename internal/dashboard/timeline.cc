// "/api/sessions/timeline": one session's audit rows, oldest first, as
// readable timeline events (audit_decode.h).
#include <ranges>

#include "internal/audit/db.h"
#include "internal/audit/queries.h"
#include "internal/dashboard/audit_decode.h"
#include "internal/dashboard/json_answer.h"
#include "internal/dashboard/query_params.h"
#include "internal/dashboard/server.h"
#include "internal/json/writer.h"

namespace tovra::dashboard {
namespace {

constexpr std::int64_t kDefaultTimelineRows = 200;

}  // namespace

void Server::HandleSessionTimeline(Request& req, ResponseWriter& w) {
  const std::string session_id = QueryValue(req, "session_id");
  const std::int64_t pid = QueryInt(req, "pid");
  std::int64_t limit = QueryInt(req, "limit");
  if (session_id.empty() && pid <= 0) return WriteJSONError(w, 400, "provide session_id or pid");
  if (limit <= 0) limit = kDefaultTimelineRows;
  audit::QueryOpts q;
  q.limit = limit;
  q.session_id = session_id;
  q.process_pid = pid;
  auto page = audit::Query(*audit_db_, q);
  if (!page) return WriteJSONError(w, 500, page.error().Text());
  std::vector<TimelineEvent> events;
  for (const audit::Entry& row : std::views::reverse(page->rows)) {
    for (TimelineEvent& e : DecodeEntry(row)) events.push_back(std::move(e));
  }
  json::Writer jw;
  jw.BeginObject();
  jw.IntField("count", static_cast<std::int64_t>(events.size()));
  jw.Key("events");
  jw.BeginArray();
  for (const TimelineEvent& e : events) WriteTimelineEvent(jw, e);
  jw.EndArray();
  jw.IntField("pid", pid);
  jw.StringField("session_id", session_id);
  jw.EndObject();
  auto text = jw.Finish();
  if (!text) return WriteJSONError(w, 500, text.error().Text());
  WriteJSON(w, 200, *text);
}

}  // namespace tovra::dashboard
