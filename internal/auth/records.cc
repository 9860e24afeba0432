#include "internal/auth/records.h"

#include "internal/json/writer.h"

namespace tovra::auth {

void WriteAgentJSON(json::Writer& w, const Agent& a) {
  w.BeginObject();
  w.StringField("id", a.id);
  w.StringField("name", a.name);
  w.StringField("type", a.type);
  w.StringField("description", a.description);
  w.StringField("scopes", a.scopes);
  w.StringField("api_key_id", a.api_key_id);
  w.StringField("creator_id", a.creator_id);
  w.StringField("status", a.status);
  w.StringField("created_at", a.created_at);
  w.StringField("updated_at", a.updated_at);
  w.StringField("provider", a.provider, json::Omit::kEmpty);
  w.StringField("model", a.model, json::Omit::kEmpty);
  w.StringField("tool", a.tool, json::Omit::kEmpty);
  w.StringField("first_seen_host", a.first_seen_host, json::Omit::kEmpty);
  w.EndObject();
}

std::vector<std::string> ParseScopes(std::string_view scopes) {
  std::vector<std::string> out;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t start = 0;
  while (start <= scopes.size()) {
    std::size_t comma = scopes.find(',', start);
    if (comma == std::string_view::npos) comma = scopes.size();
    std::string_view part = scopes.substr(start, comma - start);
    while (!part.empty() && is_space(part.front())) part.remove_prefix(1);
    while (!part.empty() && is_space(part.back())) part.remove_suffix(1);
    if (!part.empty()) out.emplace_back(part);
    start = comma + 1;
  }
  return out;
}

Identity IdentityFromAgent(const Agent& a) {
  Identity id;
  id.subject_id = a.id;
  id.agent_id = a.id;
  id.agent_name = a.name;
  id.agent_type = a.type;
  id.provider = a.provider;
  id.model = a.model;
  id.tool = a.tool;
  id.scopes = ParseScopes(a.scopes);
  id.is_agent = true;
  id.depth = 0;
  return id;
}

}  // namespace tovra::auth
