#include "internal/audit/schema.h"

#include <array>
#include <string>

#include "internal/sqlite/stmt.h"
#include "internal/textfmt/quote.h"

namespace tovra::audit {
namespace {

constexpr std::string_view kBaseSchema = R"(
CREATE TABLE IF NOT EXISTS audit_log (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	timestamp TEXT NOT NULL,
	server_name TEXT NOT NULL,
	direction TEXT NOT NULL,
	method TEXT NOT NULL,
	message_id TEXT,
	tool_name TEXT,
	arguments_json TEXT,
	response_json TEXT,
	verdict TEXT NOT NULL,
	risk_score INTEGER,
	risk_level TEXT,
	policy_hash TEXT NOT NULL DEFAULT '',
	prev_hash TEXT NOT NULL DEFAULT '',
	nonce TEXT NOT NULL DEFAULT '',
	signature TEXT NOT NULL,
	public_key TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS agent_relationships (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	parent_agent TEXT NOT NULL,
	child_agent TEXT NOT NULL,
	confidence REAL NOT NULL DEFAULT 0.0,
	depth INTEGER NOT NULL DEFAULT 0,
	spawn_type TEXT,
	signal_type TEXT,
	first_seen TEXT NOT NULL,
	last_seen TEXT NOT NULL,
	signal_count INTEGER NOT NULL DEFAULT 1,
	trace_id TEXT,
	UNIQUE(parent_agent, child_agent)
);

CREATE TABLE IF NOT EXISTS spawn_events (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	timestamp TEXT NOT NULL,
	pattern_id TEXT NOT NULL,
	parent_agent TEXT NOT NULL,
	child_hint TEXT,
	spawn_type TEXT NOT NULL,
	confidence REAL NOT NULL,
	tool_name TEXT NOT NULL,
	server_name TEXT NOT NULL,
	arguments_ref TEXT
);

CREATE INDEX IF NOT EXISTS idx_timestamp ON audit_log(timestamp);
CREATE INDEX IF NOT EXISTS idx_server_name ON audit_log(server_name);
CREATE INDEX IF NOT EXISTS idx_tool_name ON audit_log(tool_name);
CREATE INDEX IF NOT EXISTS idx_verdict ON audit_log(verdict);
CREATE INDEX IF NOT EXISTS idx_rel_parent ON agent_relationships(parent_agent);
CREATE INDEX IF NOT EXISTS idx_rel_child ON agent_relationships(child_agent);
CREATE INDEX IF NOT EXISTS idx_spawn_ts ON spawn_events(timestamp);
)";

constexpr std::string_view kCreateRelationships = R"(CREATE TABLE IF NOT EXISTS agent_relationships (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	parent_agent TEXT NOT NULL,
	child_agent TEXT NOT NULL,
	confidence REAL NOT NULL DEFAULT 0.0,
	depth INTEGER NOT NULL DEFAULT 0,
	spawn_type TEXT,
	signal_type TEXT,
	first_seen TEXT NOT NULL,
	last_seen TEXT NOT NULL,
	signal_count INTEGER NOT NULL DEFAULT 1,
	trace_id TEXT,
	UNIQUE(parent_agent, child_agent)
))";

constexpr std::string_view kCreateSpawnEvents = R"(CREATE TABLE IF NOT EXISTS spawn_events (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	timestamp TEXT NOT NULL,
	pattern_id TEXT NOT NULL,
	parent_agent TEXT NOT NULL,
	child_hint TEXT,
	spawn_type TEXT NOT NULL,
	confidence REAL NOT NULL,
	tool_name TEXT NOT NULL,
	server_name TEXT NOT NULL,
	arguments_ref TEXT
))";

constexpr std::array<std::string_view, 36> kMigrations = {
    "ALTER TABLE audit_log ADD COLUMN policy_hash TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE audit_log ADD COLUMN prev_hash TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE audit_log ADD COLUMN nonce TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE audit_log ADD COLUMN risk_score INTEGER",
    "ALTER TABLE audit_log ADD COLUMN risk_level TEXT",
    "ALTER TABLE audit_log ADD COLUMN agent_id TEXT",
    "ALTER TABLE audit_log ADD COLUMN agent_name TEXT",
    "ALTER TABLE audit_log ADD COLUMN scoring_source TEXT",
    "ALTER TABLE audit_log ADD COLUMN local_score INTEGER",
    "ALTER TABLE audit_log ADD COLUMN remote_score INTEGER",
    "ALTER TABLE audit_log ADD COLUMN gnn_score REAL",
    "ALTER TABLE audit_log ADD COLUMN confidence REAL",
    "ALTER TABLE audit_log ADD COLUMN compliance_refs TEXT",
    "ALTER TABLE audit_log ADD COLUMN behavioral_flags TEXT",
    "ALTER TABLE audit_log ADD COLUMN score_decomposition TEXT",
    "ALTER TABLE audit_log ADD COLUMN mitigations TEXT",
    "ALTER TABLE audit_log ADD COLUMN cloud_event_id TEXT",
    "ALTER TABLE audit_log ADD COLUMN trace_id TEXT",
    "ALTER TABLE audit_log ADD COLUMN agent_depth INTEGER",
    "ALTER TABLE audit_log ADD COLUMN parent_agent_id TEXT",
    "ALTER TABLE audit_log ADD COLUMN spawn_detected TEXT",
    kCreateRelationships,
    kCreateSpawnEvents,
    "CREATE INDEX IF NOT EXISTS idx_rel_parent ON agent_relationships(parent_agent)",
    "CREATE INDEX IF NOT EXISTS idx_rel_child ON agent_relationships(child_agent)",
    "CREATE INDEX IF NOT EXISTS idx_spawn_ts ON spawn_events(timestamp)",
    "ALTER TABLE audit_log ADD COLUMN confidence_band TEXT",
    "ALTER TABLE audit_log ADD COLUMN session_id TEXT",
    "ALTER TABLE audit_log ADD COLUMN process_pid INTEGER",
    "CREATE INDEX IF NOT EXISTS idx_session_id ON audit_log(session_id)",
    "ALTER TABLE audit_log ADD COLUMN tool_use_id TEXT",
    "CREATE INDEX IF NOT EXISTS idx_tool_use_id ON audit_log(tool_use_id)",
    "ALTER TABLE audit_log ADD COLUMN parent_session_id TEXT",
    "CREATE INDEX IF NOT EXISTS idx_parent_session_id ON audit_log(parent_session_id)",
    "CREATE INDEX IF NOT EXISTS idx_risk_level ON audit_log(risk_level)",
    "CREATE INDEX IF NOT EXISTS idx_rel_last_seen ON agent_relationships(last_seen)",
};

}  // namespace

std::string_view BaseSchema() { return kBaseSchema; }

std::span<const std::string_view> Migrations() { return kMigrations; }

bool IsAlreadyAppliedMigration(const Error& err) {
  const std::string& t = err.Text();
  return t.find("duplicate column") != std::string::npos || t.find("already exists") != std::string::npos;
}

Status ApplySchema(sqlite3* db) {
  const std::string base(kBaseSchema);
  if (auto st = sqlite::Exec(db, base.c_str()); !st) return Fail(Wrap(st.error(), "create schema"));
  for (std::string_view m : kMigrations) {
    const std::string sql(m);
    auto st = sqlite::Exec(db, sql.c_str());
    if (st || IsAlreadyAppliedMigration(st.error())) continue;
    return Fail(WrapAs(st.error(), fmt::format("audit migration {}: {}", textfmt::QuoteText(sql), st.error().Text())));
  }
  return {};
}

}  // namespace tovra::audit
