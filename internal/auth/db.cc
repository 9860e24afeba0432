#include "internal/auth/db.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/auth/conn.h"
#include "internal/filemode/filemode.h"
#include "internal/log/log.h"
#include "internal/paths/filepath.h"
#include "internal/sqlite/open.h"
#include "internal/sqlite/writers.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::auth {
namespace {

using detail::Conn;

constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS api_keys (id TEXT PRIMARY KEY, key_hash TEXT NOT NULL UNIQUE, owner_id TEXT NOT "
    "NULL, label TEXT NOT NULL, scopes TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, expires_at TEXT, revoked "
    "INTEGER NOT NULL DEFAULT 0, rate_limit_rpm INTEGER)",
    "CREATE TABLE IF NOT EXISTS sessions (id TEXT PRIMARY KEY, subject_id TEXT NOT NULL, auth_method TEXT NOT NULL, "
    "scopes TEXT NOT NULL DEFAULT '', issued_at TEXT NOT NULL, expires_at TEXT NOT NULL, revoked INTEGER NOT NULL "
    "DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS agents (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, type TEXT NOT NULL DEFAULT "
    "'generic', description TEXT NOT NULL DEFAULT '', scopes TEXT NOT NULL DEFAULT '', api_key_id TEXT NOT NULL, "
    "creator_id TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'active', created_at TEXT NOT NULL, updated_at TEXT NOT "
    "NULL)",
    "CREATE INDEX IF NOT EXISTS idx_api_keys_hash ON api_keys(key_hash)",
    "CREATE INDEX IF NOT EXISTS idx_api_keys_owner ON api_keys(owner_id)",
    "CREATE INDEX IF NOT EXISTS idx_sessions_subject ON sessions(subject_id)",
    "CREATE INDEX IF NOT EXISTS idx_agents_name ON agents(name)",
    "CREATE INDEX IF NOT EXISTS idx_agents_api_key ON agents(api_key_id)",
    "CREATE INDEX IF NOT EXISTS idx_agents_status ON agents(status)",
};

constexpr const char* kMigrations[] = {
    "ALTER TABLE agents ADD COLUMN parent_agent_id TEXT DEFAULT ''",
    "ALTER TABLE agents ADD COLUMN depth INTEGER DEFAULT 0",
    "ALTER TABLE agents ADD COLUMN provider TEXT DEFAULT ''",
    "ALTER TABLE agents ADD COLUMN model TEXT DEFAULT ''",
    "ALTER TABLE agents ADD COLUMN first_seen_host TEXT DEFAULT ''",
    "ALTER TABLE agents ADD COLUMN tool TEXT DEFAULT ''",
};

Result<std::shared_ptr<Conn>> OpenConn(const std::string& path, bool read_only) {
  auto conn = std::make_shared<Conn>();
  conn->path = path;
  conn->read_only = read_only;
  const int flags = (read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) |
                    SQLITE_OPEN_NOMUTEX;
  auto db = sqlite::OpenConnection(path, flags);
  if (!db) return Fail(db.error());
  conn->db = *db;
  sqlite3_busy_timeout(conn->db, kBusyTimeoutMs);
  return conn;
}

Status SetUpSchema(Conn& conn) {
  if (auto mode = sqlite::SetWAL(conn.db, sqlite::ErrorText::kMessage); !mode || *mode != "wal") {
    const std::string why =
        !mode ? mode.error().Text() : "journal mode is " + (mode->empty() ? std::string("unknown") : *mode);
    log::Warn("auth db: WAL mode unavailable at {}, continuing in the default journal mode: {}", conn.path, why);
  }
  filemode::SecureSQLite(conn.path);
  for (const char* sql : kSchema) {
    if (auto s = detail::Exec(conn.db, sql); !s) return s;
  }
  for (const char* sql : kMigrations) {
    if (auto s = detail::Exec(conn.db, sql); !s) {
      if (s.error().Text().find("duplicate column") != std::string::npos) continue;
      return Fail(WrapAs(s.error(), fmt::format("migration {}: {}", textfmt::QuoteText(sql), s.error())));
    }
  }
  return {};
}

}  // namespace

std::string DBPath(std::string_view data_dir) { return paths::Join({data_dir, "auth.db"}); }

Result<std::shared_ptr<DB>> OpenDB(std::string_view data_dir, clock::Clock& clock) {
  if (auto s = filemode::EnsureDataDir(data_dir); !s) return Fail(s.error());
  bool fresh = false;
  // Not DBPath: its lexical clean would drop "link/.." before the system
  // resolves the link.
  auto conn = sqlite::Writers::Process().Open<Conn>(
      std::string(data_dir) + "/auth.db", [&](const std::string& path) -> Result<std::shared_ptr<Conn>> {
        auto opened = OpenConn(path, false);
        if (!opened) return opened;
        std::lock_guard lock((*opened)->mu);
        if (auto s = SetUpSchema(**opened); !s) return Fail(s.error());
        fresh = true;
        return opened;
      });
  if (!conn) return Fail(conn.error());
  if (!fresh) {
    std::lock_guard lock((*conn)->mu);
    if (auto s = SetUpSchema(**conn); !s) return Fail(s.error());
  }
  return std::make_shared<DB>(std::move(*conn), clock);
}

Result<std::shared_ptr<DB>> OpenDBReadOnly(std::string_view data_dir, clock::Clock& clock) {
  const std::string path = DBPath(data_dir);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "open " + path));
  auto conn = OpenConn(path, true);
  if (!conn) return Fail(conn.error());
  return std::make_shared<DB>(std::move(*conn), clock);
}

DB::DB(std::shared_ptr<detail::Conn> conn, clock::Clock& clock) : conn_(std::move(conn)), clock_(clock) {}

DB::~DB() = default;

Status DB::Close() {
  if (!conn_) return Fail("auth db: already closed");
  conn_.reset();
  return {};
}

const std::string& DB::path() const {
  static const std::string* empty = new std::string();
  return conn_ ? conn_->path : *empty;
}

Result<std::shared_ptr<detail::Conn>> DB::Live() const {
  if (!conn_) return Fail("auth db: closed");
  return conn_;
}

std::string DB::Now() const { return textfmt::FormatRFC3339(clock_.Now().wall); }

}  // namespace tovra::auth
