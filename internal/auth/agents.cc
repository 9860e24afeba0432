// Agents: creation, lookups, status and attribute updates, find-or-create,
// identity resolution and the operating-system user resolver.
#include <fmt/format.h>

#include "internal/auth/db.h"
#include "internal/auth/keys.h"
#include "internal/auth/conn.h"
#include "internal/log/log.h"
#include "internal/textfmt/quote.h"

namespace tovra::auth {
namespace {

constexpr std::string_view kBaseColumns =
    "id, name, type, description, scopes, api_key_id, creator_id, status, created_at, updated_at";

Agent ReadBase(const detail::Stmt& st) {
  Agent a;
  a.id = st.Text(0);
  a.name = st.Text(1);
  a.type = st.Text(2);
  a.description = st.Text(3);
  a.scopes = st.Text(4);
  a.api_key_id = st.Text(5);
  a.creator_id = st.Text(6);
  a.status = st.Text(7);
  a.created_at = st.Text(8);
  a.updated_at = st.Text(9);
  return a;
}

// One agent by a column; kErrNoRows when there is none. Caller holds mu.
Result<Agent> OneAgent(sqlite3* db, std::string_view where, std::string_view value) {
  detail::Stmt st(db, fmt::format("SELECT {} FROM agents WHERE {}", kBaseColumns, where));
  st.Bind(value);
  auto row = st.Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(Error(kErrNoRows));
  return ReadBase(st);
}

}  // namespace

Result<DB::CreatedAgent> DB::CreateAgent(std::string_view name, std::string_view type, std::string_view description,
                                         std::string_view scopes, std::string_view creator_id) {
  auto conn = Live();
  if (!conn) return Fail(conn.error());
  auto key = MakeKey("an agent api key");
  if (!key) return Fail(key.error());
  auto uuid = NewUUID();
  if (!uuid) return Fail(Wrap(uuid.error(), "read 32 random bytes for an agent api key"));
  const std::string now = Now();
  Agent a;
  a.id = "agent_" + uuid->substr(0, 12);
  a.name = std::string(name);
  a.type = std::string(type);
  a.description = std::string(description);
  a.scopes = std::string(scopes);
  a.api_key_id = key->id;
  a.creator_id = std::string(creator_id);
  a.status = "active";
  a.created_at = now;
  a.updated_at = now;

  sqlite3* db = (*conn)->db;
  std::lock_guard lock((*conn)->mu);
  if (auto s = detail::Exec(db, "BEGIN"); !s) return Fail(Wrap(s.error(), "begin tx"));
  auto rollback = [&](Error err) -> Result<CreatedAgent> {
    (void)detail::Exec(db, "ROLLBACK");
    return Fail(std::move(err));
  };
  {
    detail::Stmt st(db, "INSERT INTO api_keys (id, key_hash, owner_id, label, scopes, created_at) VALUES (?, ?, ?, ?, ?, ?)");
    st.Bind(key->id).Bind(key->hash).Bind(a.id).Bind("agent:" + a.name).Bind(scopes).Bind(now);
    if (auto r = st.Run(); !r) return rollback(Wrap(r.error(), "insert agent api key"));
  }
  {
    detail::Stmt st(db,
                    "INSERT INTO agents (id, name, type, description, scopes, api_key_id, creator_id, status, "
                    "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'active', ?, ?)");
    st.Bind(a.id).Bind(a.name).Bind(a.type).Bind(a.description).Bind(a.scopes).Bind(a.api_key_id).Bind(a.creator_id);
    st.Bind(now).Bind(now);
    if (auto r = st.Run(); !r) return rollback(Wrap(r.error(), "insert agent"));
  }
  if (auto s = detail::Exec(db, "COMMIT"); !s) return rollback(Wrap(s.error(), "commit"));
  return CreatedAgent{std::move(a), std::move(key->key)};
}

Result<Agent> DB::GetAgentByName(std::string_view name) {
  auto conn = Live();
  if (!conn) return Fail(conn.error());
  std::lock_guard lock((*conn)->mu);
  return OneAgent((*conn)->db, "name = ?", name);
}

Result<Agent> DB::GetAgentByApiKeyID(std::string_view key_id) {
  auto conn = Live();
  if (!conn) return Fail(conn.error());
  std::lock_guard lock((*conn)->mu);
  return OneAgent((*conn)->db, "api_key_id = ? AND status = 'active'", key_id);
}

Result<Agent> DB::GetAgentByID(std::string_view id) {
  auto conn = Live();
  if (!conn) return Fail(conn.error());
  std::lock_guard lock((*conn)->mu);
  auto a = OneAgent((*conn)->db, "id = ?", id);
  if (!a) return a;
  detail::Stmt st((*conn)->db, "SELECT provider, model, tool, first_seen_host FROM agents WHERE id = ?");
  st.Bind(id);
  auto row = st.Step();
  if (!row) {
    log::Warn("auth: reading the provider/model/tool columns for agent {} failed: {} — this agent will be reported "
              "with none of them",
              a->id, row.error());
  } else if (*row) {
    a->provider = st.Text(0);
    a->model = st.Text(1);
    a->tool = st.Text(2);
    a->first_seen_host = st.Text(3);
  }
  return a;
}

Result<std::vector<Agent>> DB::ListAgents() {
  auto conn = Live();
  if (!conn) return Fail(conn.error());
  std::lock_guard lock((*conn)->mu);
  detail::Stmt st((*conn)->db, fmt::format("SELECT {}, provider, model, tool, first_seen_host FROM agents ORDER BY "
                                           "created_at DESC",
                                           kBaseColumns));
  std::vector<Agent> out;
  while (true) {
    auto row = st.Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    Agent a = ReadBase(st);
    a.provider = st.Text(10);
    a.model = st.Text(11);
    a.tool = st.Text(12);
    a.first_seen_host = st.Text(13);
    out.push_back(std::move(a));
  }
  return out;
}

Result<std::map<std::string, int64_t>> DB::CountAgentsByStatus() {
  auto conn = Live();
  if (!conn) return Fail(conn.error());
  std::lock_guard lock((*conn)->mu);
  detail::Stmt st((*conn)->db, "SELECT status, COUNT(*) FROM agents GROUP BY status");
  std::map<std::string, int64_t> out;
  while (true) {
    auto row = st.Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    out[st.Text(0)] = st.Int(1);
  }
  return out;
}

Result<std::pair<int64_t, int64_t>> DB::TotalAndActive() {
  auto counts = CountAgentsByStatus();
  if (!counts) return Fail(counts.error());
  int64_t total = 0;
  for (const auto& [status, n] : *counts) total += n;
  auto it = counts->find("active");
  return std::pair<int64_t, int64_t>{total, it == counts->end() ? 0 : it->second};
}

Status DB::UpdateAgentStatus(std::string_view name, std::string_view status) {
  auto conn = Live();
  if (!conn) return Fail(conn.error());
  std::lock_guard lock((*conn)->mu);
  sqlite3* db = (*conn)->db;
  detail::Stmt st(db, "UPDATE agents SET status = ?, updated_at = ? WHERE name = ?");
  st.Bind(status).Bind(Now()).Bind(name);
  auto changed = st.Run();
  if (!changed) return Fail(Wrap(changed.error(), "update agent status"));
  if (*changed == 0) return Fail(Errorf("agent {} not found", textfmt::QuoteText(name)));
  if (status != "revoked") return {};
  detail::Stmt rv(db, "UPDATE api_keys SET revoked = 1 WHERE owner_id = (SELECT id FROM agents WHERE name = ?)");
  rv.Bind(name);
  if (auto r = rv.Run(); !r) {
    return Fail(WrapAs(r.error(), fmt::format("revoke api key for agent {}: {}", textfmt::QuoteText(name), r.error())));
  }
  return {};
}

Status DB::UpdateAgentProvider(std::string_view agent_id, std::string_view provider, std::string_view tool,
                               std::string_view host) {
  auto conn = Live();
  if (!conn) return Fail(conn.error());
  std::lock_guard lock((*conn)->mu);
  detail::Stmt st((*conn)->db,
                  "UPDATE agents SET provider = ?, tool = ?, first_seen_host = ?, updated_at = ? WHERE id = ? AND "
                  "(provider IS NULL OR provider = '')");
  st.Bind(provider).Bind(tool).Bind(host).Bind(Now()).Bind(agent_id);
  if (auto r = st.Run(); !r) return Fail(r.error());
  return {};
}

Status DB::UpdateAgentTool(std::string_view agent_id, std::string_view tool) {
  auto conn = Live();
  if (!conn) return Fail(conn.error());
  std::lock_guard lock((*conn)->mu);
  detail::Stmt st((*conn)->db, "UPDATE agents SET tool = ?, updated_at = ? WHERE id = ?");
  st.Bind(tool).Bind(Now()).Bind(agent_id);
  if (auto r = st.Run(); !r) return Fail(r.error());
  return {};
}

Status DB::UpdateAgentModel(std::string_view agent_id, std::string_view model) {
  auto conn = Live();
  if (!conn) return Fail(conn.error());
  std::lock_guard lock((*conn)->mu);
  detail::Stmt st((*conn)->db, "UPDATE agents SET model = ?, updated_at = ? WHERE id = ?");
  st.Bind(model).Bind(Now()).Bind(agent_id);
  if (auto r = st.Run(); !r) return Fail(r.error());
  return {};
}

std::optional<DB::Resolved> DB::ResolveIdentity(std::string_view token) {
  auto result = AuthenticateBearer(token);
  if (!result) return std::nullopt;
  Resolved out;
  out.identity.subject_id = result->subject_id;
  if (result->type == "api_key") {
    if (auto a = GetAgentByApiKeyID(result->subject_id); a && a->status == "active") {
      out.identity.agent_id = a->id;
      out.identity.agent_name = a->name;
      out.identity.agent_type = a->type;
      out.identity.scopes = ParseScopes(a->scopes);
      out.identity.is_agent = true;
    }
  }
  out.result = std::move(*result);
  return out;
}

Result<Identity> DB::ResolveAgentByName(std::string_view name) {
  auto a = GetAgentByName(name);
  if (!a) return Fail(Errorf("agent {} not found", textfmt::QuoteText(name)));
  if (a->status != "active") return Fail(Errorf("agent {} is {}", textfmt::QuoteText(name), a->status));
  Identity id;
  id.subject_id = a->id;
  id.agent_id = a->id;
  id.agent_name = a->name;
  id.scopes = ParseScopes(a->scopes);
  id.is_agent = true;
  return id;
}

Result<DB::Found> DB::FindOrCreateAgent(std::string_view name, std::string_view type, std::string_view scopes) {
  if (auto a = GetAgentByName(name); a && a->status == "active") return Found{IdentityFromAgent(*a), false};
  auto created = CreateAgent(name, type, "", scopes, "auto-register");
  if (!created) return Fail(created.error());
  return Found{IdentityFromAgent(created->agent), true};
}

Result<DB::Found> DB::FindOrCreateSubagent(std::string_view name, std::string_view parent_agent_id,
                                           std::string_view scopes, int64_t depth) {
  if (auto a = GetAgentByName(name); a && a->status == "active") return Found{IdentityFromAgent(*a), false};
  auto created = CreateAgent(name, "subagent", "", scopes, parent_agent_id);
  if (!created) return Fail(created.error());
  {
    auto conn = Live();
    if (!conn) return Fail(conn.error());
    std::lock_guard lock((*conn)->mu);
    detail::Stmt st((*conn)->db, "UPDATE agents SET parent_agent_id = ?, depth = ? WHERE id = ?");
    st.Bind(parent_agent_id).BindInt(depth).Bind(created->agent.id);
    if (auto r = st.Run(); !r) {
      return Fail(WrapAs(r.error(), fmt::format("set parent/depth on subagent {}: {}", textfmt::QuoteText(name),
                                                r.error())));
    }
  }
  Identity id = IdentityFromAgent(created->agent);
  id.depth = depth;
  return Found{std::move(id), true};
}

std::string OSUserResolver::ResolveByOSUser(std::string_view user_name) {
  if (!db_ || user_name.empty()) return {};
  auto found = db_->FindOrCreateAgent(user_name, "os-user", "");
  if (!found) {
    log::Warn("auth: ResolveByOSUser {}: {} (no fallback agent_id)", textfmt::QuoteText(user_name), found.error());
    return {};
  }
  if (found->created) {
    log::Info("auth: auto-registered os-user agent {} (id={})", textfmt::QuoteText(user_name), found->identity.agent_id);
  }
  return found->identity.agent_id;
}

OSUserResolver NewOSUserResolver(std::shared_ptr<DB> db) { return OSUserResolver(std::move(db)); }

}  // namespace tovra::auth
