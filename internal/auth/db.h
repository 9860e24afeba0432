// The agent registry: <data>/auth.db, the agents the system knows by name,
// each with one API key of which only the SHA-256 digest is stored, and the
// resolution of bearer tokens (session tokens, API keys) to callers.
//
// Every handle opened read-write on one file in this process shares one
// SQLite connection (WAL mode, busy time-out 5000 ms), so the process has one
// writer per database file; statements on it are serialised by a mutex and a
// transaction holds it from BEGIN to COMMIT. Command-line readers open the
// file read-only (OpenDBReadOnly), without touching the schema. Every
// statement is parameterised. Rows are never deleted: an agent leaves use
// through its status, a key through revoked or its expiry.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/auth/records.h"
#include "internal/clock/clock.h"
#include "internal/errors/error.h"

namespace tovra::auth {

// A read found no row (the database/sql text, so callers that print it read alike).
inline constexpr Sentinel kErrNoRows{"sql: no rows in result set"};

// The product prefix of keys and key ids.
inline constexpr std::string_view kKeyPrefix = "tv_";
inline constexpr int kBusyTimeoutMs = 5000;

std::string DBPath(std::string_view data_dir);  // <data>/auth.db

namespace detail {
struct Conn;
}

class DB {
 public:
  struct CreatedAgent {
    Agent agent;
    std::string key;  // the plain key, handed out once
  };
  struct Resolved {
    Identity identity;
    AuthResult result;
  };
  struct Found {
    Identity identity;
    bool created = false;
  };

  DB(std::shared_ptr<detail::Conn> conn, clock::Clock& clock);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Releases this handle; the shared connection closes with its last handle.
  // Later calls fail.
  Status Close();

  Result<std::string> GenerateApiKey(std::string_view label, std::string_view owner_id, std::string_view scopes);
  // The agent and its key in one transaction; a failure leaves neither.
  Result<CreatedAgent> CreateAgent(std::string_view name, std::string_view type, std::string_view description,
                                   std::string_view scopes, std::string_view creator_id);

  Result<Agent> GetAgentByName(std::string_view name);         // any status, ten base columns
  Result<Agent> GetAgentByApiKeyID(std::string_view key_id);   // active agents only, ten base columns
  Result<Agent> GetAgentByID(std::string_view id);             // with provider, model, tool, host
  Result<std::vector<Agent>> ListAgents();                     // newest created_at first
  Result<std::map<std::string, int64_t>> CountAgentsByStatus();
  Result<std::pair<int64_t, int64_t>> TotalAndActive();        // (total, active)

  // "revoked" also revokes every key the agent owns; other statuses leave them.
  Status UpdateAgentStatus(std::string_view name, std::string_view status);
  // Records provider, tool and host only while no provider is recorded.
  Status UpdateAgentProvider(std::string_view agent_id, std::string_view provider, std::string_view tool,
                             std::string_view host);
  Status UpdateAgentTool(std::string_view agent_id, std::string_view tool);
  Status UpdateAgentModel(std::string_view agent_id, std::string_view model);

  // A live session token, else a live API key, else nullopt (never an error).
  // An expiry that does not read as an RFC 3339 time counts as expired.
  std::optional<AuthResult> AuthenticateBearer(std::string_view token);
  // The caller behind a token; IsAgent only for a key of an active agent.
  std::optional<Resolved> ResolveIdentity(std::string_view token);
  Result<Identity> ResolveAgentByName(std::string_view name);
  // Not atomic: two callers missing one new name race, the later fails on
  // the unique name ("insert agent: ...").
  Result<Found> FindOrCreateAgent(std::string_view name, std::string_view type, std::string_view scopes);
  Result<Found> FindOrCreateSubagent(std::string_view name, std::string_view parent_agent_id, std::string_view scopes,
                                     int64_t depth);

  const std::string& path() const;

 private:
  Result<std::shared_ptr<detail::Conn>> Live() const;
  std::string Now() const;

  std::shared_ptr<detail::Conn> conn_;
  clock::Clock& clock_;
};

// Opens (creating when missing) the registry in data_dir and brings its
// schema up to date: the data folder is created, WAL mode set (a failure only
// warns), the tables and indexes created and the column migrations applied.
Result<std::shared_ptr<DB>> OpenDB(std::string_view data_dir, clock::Clock& clock = clock::System());

// A read-only handle for command-line readers: no schema step, no writes; a
// missing file fails with a not-exist error.
Result<std::shared_ptr<DB>> OpenDBReadOnly(std::string_view data_dir, clock::Clock& clock = clock::System());

// The session tracker's agent resolver over a registry handle.
class OSUserResolver {
 public:
  explicit OSUserResolver(std::shared_ptr<DB> db) : db_(std::move(db)) {}
  // The agent id of that operating-system user (type "os-user"), registering
  // it when new; empty without a handle, for an empty name or on failure.
  std::string ResolveByOSUser(std::string_view user_name);

 private:
  std::shared_ptr<DB> db_;
};
OSUserResolver NewOSUserResolver(std::shared_ptr<DB> db);

}  // namespace tovra::auth
