// "/api/agents" (list and create local agents) and "/api/agents/{name}/{action}"
// (suspend, revoke, activate).
#include "internal/auth/db.h"
#include "internal/dashboard/json_answer.h"
#include "internal/dashboard/server.h"
#include "internal/json/document.h"
#include "internal/json/fields.h"
#include "internal/json/writer.h"

namespace tovra::dashboard {
namespace {

// A creation body is at most this long; a longer one does not decode.
constexpr std::size_t kAgentBodyCap = 1 << 20;

struct CreateRequest {
  std::string name, type, scopes, description;
};

std::optional<CreateRequest> DecodeCreate(const std::string& body) {
  auto doc = json::Parse(body);
  if (!doc) return std::nullopt;
  const json::Value root = doc->Root();
  if (!root.IsObject() && !root.IsNull()) return std::nullopt;
  CreateRequest r;
  json::Fields f("createAgentRequest");
  f.String("name", &r.name).String("type", &r.type).String("scopes", &r.scopes).String("description", &r.description);
  if (!f.Decode(root)) return std::nullopt;
  return r;
}

void WriteText(ResponseWriter& w, int status, json::Writer& jw) {
  auto text = jw.Finish();
  if (!text) return WriteJSONError(w, 500, text.error().Text());
  WriteJSON(w, status, *text);
}

}  // namespace

void Server::HandleAgents(Request& req, ResponseWriter& w) {
  if (req.method == "GET") {
    auto agents = auth_db_->ListAgents();
    if (!agents) return WriteJSONError(w, 500, agents.error().Text());
    json::Writer jw;
    jw.BeginObject();
    jw.Key("agents");
    if (agents->empty()) {
      jw.Null();
    } else {
      jw.BeginArray();
      for (const auth::Agent& a : *agents) auth::WriteAgentJSON(jw, a);
      jw.EndArray();
    }
    jw.EndObject();
    return WriteText(w, 200, jw);
  }
  if (req.method == "POST") {
    auto body = req.ReadBody(kAgentBodyCap);
    std::optional<CreateRequest> in;
    if (body) in = DecodeCreate(*body);
    if (!in) return WriteJSONError(w, 400, "invalid JSON");
    if (in->name.empty()) return WriteJSONError(w, 400, "name is required");
    if (in->type.empty()) in->type = "generic";
    auto created = auth_db_->CreateAgent(in->name, in->type, in->description, in->scopes, "dashboard");
    if (!created) return WriteJSONError(w, 400, created.error().Text());
    json::Writer jw;
    jw.BeginObject();
    jw.Key("agent");
    auth::WriteAgentJSON(jw, created->agent);
    jw.StringField("api_key", created->key);
    jw.EndObject();
    return WriteText(w, 201, jw);
  }
  WriteJSONError(w, 405, "use GET or POST");
}

void Server::HandleAgentAction(Request& req, ResponseWriter& w) {
  if (req.method != "POST") return WriteJSONError(w, 405, "use POST");
  const std::string_view rest = std::string_view(req.path).substr(std::string_view("/api/agents/").size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return WriteJSONError(w, 400, "expected /api/agents/{name}/{action}");
  const std::string name(rest.substr(0, slash));
  const std::string_view action = rest.substr(slash + 1);
  std::string_view status;
  if (action == "suspend") {
    status = "suspended";
  } else if (action == "revoke") {
    status = "revoked";
  } else if (action == "activate") {
    status = "active";
  } else {
    return WriteJSONError(w, 400, "action must be suspend, revoke, or activate");
  }
  if (auto st = auth_db_->UpdateAgentStatus(name, status); !st) return WriteJSONError(w, 400, st.error().Text());
  json::Writer jw;
  jw.BeginObject();
  jw.StringField("status", status);
  jw.EndObject();
  WriteText(w, 200, jw);
}

}  // namespace tovra::dashboard
