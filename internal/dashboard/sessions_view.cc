// "/api/sessions", the forward proxy's live sessions, and "/api/es/sessions",
// the agent sessions of the session tracker with recently ended ones from
// the audit log.
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "internal/audit/db.h"
#include "internal/audit/queries.h"
#include "internal/dashboard/json_answer.h"
#include "internal/dashboard/server.h"
#include "internal/json/writer.h"
#include "internal/session/store.h"
#include "internal/textfmt/rfc3339.h"
#include "internal/unisession/session_ids.h"
#include "internal/unisession/tracker.h"

namespace tovra::dashboard {
namespace {

constexpr std::int64_t kEndedSessions = 200;

void Answer(ResponseWriter& w, json::Writer& jw) {
  auto text = jw.Finish();
  if (!text) return WriteJSONError(w, 500, text.error().Text());
  WriteJSON(w, 200, *text);
}

// One live forward-proxy session, read under its own lock.
void WriteSessionView(json::Writer& w, const session::Session& s, std::chrono::system_clock::time_point now) {
  using json::Omit;
  std::shared_lock lock(s.mu);
  w.BeginObject();
  w.StringField("session_id", s.SessionID);
  w.StringField("agent_id", s.AgentID);
  w.StringField("parent_session_id", s.ParentSessionID, Omit::kEmpty);
  w.StringField("platform", s.Platform, Omit::kEmpty);
  w.StringField("working_dir", s.WorkingDir, Omit::kEmpty);
  w.StringField("fingerprint", s.Fingerprint, Omit::kEmpty);
  w.StringField("convo_anchor", s.ConvoAnchor, Omit::kEmpty);
  w.StringField("state", s.State);
  w.IntField("pid", s.PID, Omit::kEmpty);
  w.IntField("action_count", s.ActionCount);
  w.IntField("message_count", s.MessageCount);
  w.StringField("started_at", textfmt::FormatRFC3339(s.StartedAt));
  w.StringField("last_seen_at", textfmt::FormatRFC3339(s.LastSeenAt));
  w.DoubleField("duration_seconds", std::chrono::duration<double>(now - s.StartedAt).count());
  w.EndObject();
}

// One agent session of the tracker, live or ended.
struct SessionJSON {
  std::string id, cloud_id;
  std::int64_t root_pid = 0;
  std::string platform, category, state, started_at, last_event;
  std::int64_t child_count = 0;
  std::string session_name, session_kind, agent_session_id, signing_id, team_id, working_dir, model, provider;
  std::int64_t action_count = 0, tool_calls = 0, message_count = 0;
  double avg_risk = 0, max_risk = 0;
  std::string parent_session_id, parent_cloud_id, spawned_by;
};

void WriteSessionJSON(json::Writer& w, const SessionJSON& s) {
  using json::Omit;
  w.BeginObject();
  w.StringField("id", s.id);
  w.StringField("cloud_id", s.cloud_id);
  w.IntField("root_pid", s.root_pid);
  w.StringField("platform", s.platform);
  w.StringField("category", s.category);
  w.StringField("state", s.state);
  w.StringField("started_at", s.started_at);
  w.StringField("last_event", s.last_event);
  w.IntField("child_count", s.child_count);
  w.StringField("session_name", s.session_name, Omit::kEmpty);
  w.StringField("session_kind", s.session_kind, Omit::kEmpty);
  w.StringField("agent_session_id", s.agent_session_id, Omit::kEmpty);
  w.StringField("signing_id", s.signing_id, Omit::kEmpty);
  w.StringField("team_id", s.team_id, Omit::kEmpty);
  w.StringField("working_dir", s.working_dir, Omit::kEmpty);
  w.StringField("model", s.model, Omit::kEmpty);
  w.StringField("provider", s.provider, Omit::kEmpty);
  w.IntField("action_count", s.action_count);
  w.IntField("tool_calls", s.tool_calls);
  w.IntField("message_count", s.message_count);
  w.DoubleField("avg_risk", s.avg_risk);
  w.DoubleField("max_risk", s.max_risk);
  w.StringField("parent_session_id", s.parent_session_id, Omit::kEmpty);
  w.StringField("parent_cloud_id", s.parent_cloud_id, Omit::kEmpty);
  w.StringField("spawned_by", s.spawned_by, Omit::kEmpty);
  w.EndObject();
}

SessionJSON LiveSession(const unisession::Session& s) {
  SessionJSON j;
  j.id = s.id;
  j.cloud_id = unisession::CloudSessionUUID(s.id);
  j.root_pid = s.root_pid;
  j.platform = s.platform;
  j.category = s.category;
  j.state = s.state;
  j.started_at = textfmt::FormatRFC3339(s.started_at);
  j.last_event = textfmt::FormatRFC3339(s.last_event);
  j.child_count = s.child_count;
  j.session_name = s.session_name;
  j.session_kind = s.session_kind;
  j.agent_session_id = s.agent_session_id;
  j.signing_id = s.signing_id;
  j.team_id = s.team_id;
  j.working_dir = s.working_dir;
  j.model = s.model;
  j.provider = s.provider;
  j.action_count = s.action_count;
  j.tool_calls = s.tool_calls;
  j.message_count = s.message_count;
  j.avg_risk = s.avg_risk;
  j.max_risk = s.max_risk;
  j.parent_session_id = s.parent_session_id;
  if (!s.parent_session_id.empty()) j.parent_cloud_id = unisession::CloudSessionUUID(s.parent_session_id);
  j.spawned_by = s.spawned_by;
  return j;
}

}  // namespace

void Server::HandleSessions(Request&, ResponseWriter& w) {
  json::Writer jw;
  jw.BeginObject();
  if (!opts_.session_store) {
    jw.StringField("error", "session store not configured");
    jw.Key("sessions");
    jw.BeginArray();
    jw.EndArray();
    jw.EndObject();
    return Answer(w, jw);
  }
  const std::vector<session::SessionPtr> live = opts_.session_store->AllActive();
  const auto now = std::chrono::system_clock::now();
  jw.IntField("count", static_cast<std::int64_t>(live.size()));
  jw.Key("sessions");
  jw.BeginArray();
  for (const session::SessionPtr& s : live) WriteSessionView(jw, *s, now);
  jw.EndArray();
  jw.EndObject();
  Answer(w, jw);
}

void Server::HandleESSessions(Request&, ResponseWriter& w) {
  json::Writer jw;
  jw.BeginObject();
  if (!opts_.session_tracker) {
    jw.Key("counts");
    jw.BeginObject();
    jw.EndObject();
    jw.Key("sessions");
    jw.BeginArray();
    jw.EndArray();
    jw.EndObject();
    return Answer(w, jw);
  }
  unisession::Tracker& t = *opts_.session_tracker;
  const std::vector<unisession::Session> live = t.ActiveSessions();
  const std::map<std::string, int> counts = t.ActiveByPlatform();
  std::vector<SessionJSON> out;
  std::unordered_set<std::int64_t> pids;
  for (const unisession::Session& s : live) {
    out.push_back(LiveSession(s));
    pids.insert(s.root_pid);
  }
  // Ended sessions from the audit log, keyed by pid alone: one whose pid is
  // live, or listed already, is left out.
  if (auto ended = audit::HistoricalSessions(*audit_db_, kEndedSessions); ended) {
    for (const audit::HistoricalSession& h : *ended) {
      if (!pids.insert(h.process_pid).second) continue;
      SessionJSON j;
      j.id = h.session_id;
      j.root_pid = h.process_pid;
      j.platform = "(ended)";
      j.state = "ended";
      j.started_at = h.first_seen;
      j.last_event = h.last_seen;
      j.action_count = h.event_count;
      out.push_back(std::move(j));
    }
  }
  jw.Key("counts");
  jw.BeginObject();
  for (const auto& [platform, n] : counts) jw.IntField(platform, n);
  jw.EndObject();
  jw.Key("sessions");
  jw.BeginArray();
  for (const SessionJSON& s : out) WriteSessionJSON(jw, s);
  jw.EndArray();
  jw.EndObject();
  Answer(w, jw);
}

}  // namespace tovra::dashboard
