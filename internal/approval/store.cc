#include "internal/approval/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "internal/approval/digest.h"
#include "internal/approval/labels.h"
#include "internal/crypto/ed25519.h"
#include "internal/crypto/hex.h"
#include "internal/filemode/filemode.h"
#include "internal/json/writer.h"
#include "internal/log/log.h"
#include "internal/paths/filepath.h"
#include "internal/sqlite/open.h"
#include "internal/sqlite/stmt.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::approval {
namespace {

using sqlite::Exec;
using sqlite::Pool;
using sqlite::Stmt;

constexpr int kBusyTimeoutMs = 5000;
constexpr int kPendingCap = 200;

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS approval_requests (
  id TEXT PRIMARY KEY,
  agent_id TEXT NOT NULL,
  agent_name TEXT NOT NULL,
  tool_name TEXT NOT NULL,
  arguments_json TEXT NOT NULL DEFAULT '',
  server_name TEXT NOT NULL,
  risk_score INTEGER,
  risk_level TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  decision_by TEXT,
  decision_sig TEXT,
  created_at TEXT NOT NULL,
  decided_at TEXT,
  expires_at TEXT NOT NULL,
  dedup_key TEXT,
  rule_id TEXT,
  match_class TEXT,
  expired_then TEXT
);
CREATE INDEX IF NOT EXISTS idx_approval_status ON approval_requests(status);
CREATE INDEX IF NOT EXISTS idx_approval_agent ON approval_requests(agent_id);
)";

constexpr const char* kDedupIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_approval_dedup ON approval_requests(dedup_key) "
    "WHERE status = 'pending' AND dedup_key IS NOT NULL";

constexpr std::string_view kHeldColumns[] = {
    "reason", "digest",      "nonce",  "challenge", "hold_id",  "console_user", "harness",     "permission_mode",
    "rule_id", "policy_hash", "match_class", "cwd", "method", "proof", "guidance", "guidance_by", "record_sig",
    "expired_then",
};

constexpr const char* kLegacyColumns =
    "id, agent_id, agent_name, tool_name, arguments_json, server_name, risk_score, risk_level, status, decision_by, "
    "decision_sig, created_at, decided_at, expires_at";

constexpr const char* kRankSQL =
    "CASE %s WHEN 'unknown' THEN 1 WHEN 'no_execution_observed' THEN 2 WHEN 'ran_unverified' THEN 3 "
    "WHEN 'ran' THEN 4 ELSE 0 END";

std::string RankSQL(std::string_view expr) {
  std::string s(kRankSQL);
  s.replace(s.find("%s"), 2, expr);
  return s;
}

std::string LegacyTime(TimePoint t) { return textfmt::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t)); }

std::optional<std::string> NullIfEmpty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

Status EnsureOwnerOnlyFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  ::close(fd);
  if (::chmod(path.c_str(), 0600) != 0) return Fail(Error::FromErrno(errno, "chmod " + path));
  return {};
}

Result<bool> HasColumnOn(sqlite3* db, std::string_view column) {
  Stmt s(db, "SELECT COUNT(*) FROM pragma_table_info('approval_requests') WHERE name = ?");
  s.Bind(column);
  auto r = s.Step();
  if (!r) return Fail(Wrap(r.error(), "inspect approval schema"));
  return *r && s.Int(0) > 0;
}

Status EnsureColumn(sqlite3* db, std::string_view column, std::string_view type) {
  auto has = HasColumnOn(db, column);
  if (!has) return Fail(has.error());
  if (*has) return {};
  // The column name comes from this file's own list, never from input.
  const std::string sql = fmt::format("ALTER TABLE approval_requests ADD COLUMN {} {}", column, type);
  if (auto st = Exec(db, sql.c_str(), sqlite::ErrorText::kMessage); !st) {
    auto again = HasColumnOn(db, column);
    if (again && *again) return {};
    return Fail(Wrap(st.error(), fmt::format("add {} column", column)));
  }
  return {};
}

Request ReadRequest(const Stmt& s) {
  Request r;
  r.ID = s.Text(0);
  r.AgentID = s.Text(1);
  r.AgentName = s.Text(2);
  r.ToolName = s.Text(3);
  r.ArgumentsJSON = s.Text(4);
  r.ServerName = s.Text(5);
  r.RiskScore = s.OptInt(6);
  r.RiskLevel = s.OptText(7);
  r.Status = s.Text(8);
  r.DecisionBy = s.OptText(9);
  r.DecisionSig = s.OptText(10);
  r.CreatedAt = s.Text(11);
  r.DecidedAt = s.OptText(12);
  r.ExpiresAt = s.Text(13);
  return r;
}

Status WithTx(sqlite3* db, const std::function<Status()>& body) {
  if (auto st = Exec(db, "BEGIN IMMEDIATE", sqlite::ErrorText::kMessage); !st) return st;
  auto st = body();
  if (st) {
    if (auto c = Exec(db, "COMMIT", sqlite::ErrorText::kMessage); !c) st = c;
  }
  if (!st && sqlite3_get_autocommit(db) == 0) (void)Exec(db, "ROLLBACK");
  return st;
}

}  // namespace

int ExpiryOutcomeRank(std::string_view label) {
  if (label == "unknown") return 1;
  if (label == "no_execution_observed") return 2;
  if (label == "ran_unverified") return 3;
  if (label == "ran") return 4;
  return 0;
}

// ---- record signatures ----

std::string RecordMessage(std::string_view digest, std::string_view status, std::string_view decision_by,
                          std::string_view method, std::string_view decided_at) {
  Sha256 h;
  WriteLP(h, kRecordLabel);
  WriteLP(h, digest);
  WriteLP(h, status);
  WriteLP(h, decision_by);
  WriteLP(h, method);
  WriteLP(h, decided_at);
  return h.Sum();
}

Result<std::string> Ed25519RecordSigner::SignRecord(std::string_view message) const {
  std::string_view seed = priv_;
  if (seed.size() == 64) seed = seed.substr(0, 32);
  if (seed.size() != 32) return Fail(Error("approval: record signer has no private key"));
  return crypto::Ed25519Sign(seed, message);
}

bool Ed25519RecordSigner::VerifyRecord(std::string_view message, std::string_view sig) const {
  std::string_view pub = pub_;
  if (pub.size() != 32 && priv_.size() == 64) pub = std::string_view(priv_).substr(32);
  if (pub.size() != 32 || sig.size() != 64) return false;
  return crypto::Ed25519Verify(pub, message, sig);
}

// ---- opening ----

Result<std::shared_ptr<DB>> DB::Open(std::string_view data_dir, clock::Clock& clk) {
  if (auto st = filemode::EnsureDataDir(data_dir); !st) return Fail(st.error());
  return sqlite::Writers::Process().Open<DB>(paths::Join({data_dir, kStoreFileName}),
                                             [&clk](const std::string& path) { return DB::OpenFile(path, clk); });
}

Result<std::shared_ptr<DB>> DB::OpenFile(const std::string& path, clock::Clock& clk) {
  if (auto st = sqlite::CheckStoreFiles(path); !st) return Fail(st.error());
  if (auto st = EnsureOwnerOnlyFile(path); !st) return Fail(st.error());
  sqlite::PoolOptions opts;
  opts.busy_timeout_ms = kBusyTimeoutMs;
  auto pool = Pool::Open(path, std::move(opts));
  if (!pool) return Fail(pool.error());
  std::shared_ptr<DB> db(new DB());
  db->pool_ = std::move(*pool);
  db->path_ = path;
  db->clk_ = &clk;
  auto fail = [&](Error err) -> Result<std::shared_ptr<DB>> {
    (void)db->CloseNow();
    return Fail(std::move(err));
  };
  auto lease = db->pool_->Acquire();
  if (!lease) return fail(lease.error());
  sqlite3* c = lease->get();
  if (auto mode = sqlite::SetWAL(c, sqlite::ErrorText::kMessage); !mode || *mode != "wal") {
    log::Warn("approval db: WAL mode unavailable at {}, continuing in the default journal mode: {}", path,
              mode ? fmt::format("journal mode {}", *mode) : mode.error().Text());
  }
  filemode::SecureSQLite(path);
  Status st = Exec(c, kSchema, sqlite::ErrorText::kMessage);
  if (st) st = EnsureColumn(c, "dedup_key", "TEXT");
  if (st) st = Exec(c, kDedupIndex, sqlite::ErrorText::kMessage);
  for (std::string_view col : kHeldColumns) {
    if (!st) break;
    st = EnsureColumn(c, col, "TEXT");
  }
  if (!st) {
    *lease = Pool::Lease();
    return fail(st.error());
  }
  // The companions WAL mode made share the database's owner-only mode.
  for (const std::string& side : filemode::SQLiteSidecars(path)) (void)::chmod(side.c_str(), 0600);
  return db;
}

Result<std::shared_ptr<DB>> DB::OpenReadOnly(std::string_view data_dir, clock::Clock& clk) {
  const std::string path = paths::Join({data_dir, kStoreFileName});
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(WrapAs(Error::FromErrno(errno, "stat " + path),
                       fmt::format("approval store not found at {}: {}", path,
                                   Error::FromErrno(errno, "stat " + path).Text())));
  }
  sqlite::PoolOptions opts;
  opts.read_only = true;
  opts.busy_timeout_ms = kBusyTimeoutMs;
  auto pool = Pool::Open(path, std::move(opts));
  if (!pool) return Fail(Wrap(pool.error(), "open approval store read-only"));
  {
    auto lease = (*pool)->Acquire();
    if (!lease) return Fail(Wrap(lease.error(), "open approval store read-only"));
    Stmt ping(lease->get(), "SELECT 1 FROM sqlite_master LIMIT 1");
    if (auto r = ping.Step(); !r) {
      Error err = r.error();
      *lease = Pool::Lease();
      (void)(*pool)->Close();
      return Fail(Wrap(err, "open approval store read-only"));
    }
  }
  std::shared_ptr<DB> db(new DB());
  db->pool_ = std::move(*pool);
  db->path_ = path;
  db->clk_ = &clk;
  db->read_only_ = true;
  return db;
}

DB::~DB() { (void)CloseNow(); }

Status DB::CloseNow() {
  if (!open_count_.MarkClosed()) return {};
  return pool_ ? pool_->Close() : Status{};
}

Status DB::Close() {
  if (read_only_) return CloseNow();
  return sqlite::Writers::Process().Close(path_, *this, [this] { return CloseNow(); });
}

Result<bool> DB::HasColumn(std::string_view column) {
  auto lease = pool_->Acquire();
  if (!lease) return Fail(Wrap(lease.error(), "inspect approval schema"));
  return HasColumnOn(lease->get(), column);
}

std::string DB::LegacyNow() { return LegacyTime(WallNow()); }

// ---- legacy rows ----

Result<Request> DB::Create(std::string_view agent_id, std::string_view agent_name, std::string_view tool_name,
                           std::string_view arguments_json, std::string_view server_name,
                           std::optional<int64_t> risk_score, std::optional<std::string> risk_level,
                           int64_t ttl_sec) {
  auto id = NewUUID();
  if (!id) return Fail(id.error());
  const TimePoint now = WallNow();
  Request r{*id, std::string(agent_id), std::string(agent_name), std::string(tool_name), std::string(arguments_json),
            std::string(server_name), risk_score, risk_level, "pending", std::nullopt, std::nullopt, LegacyTime(now),
            std::nullopt, LegacyTime(now + std::chrono::seconds(ttl_sec))};
  auto lease = pool_->Acquire();
  if (!lease) return Fail(Wrap(lease.error(), "insert approval request"));
  Stmt s(lease->get(),
         "INSERT INTO approval_requests (id, agent_id, agent_name, tool_name, arguments_json, server_name, "
         "risk_score, risk_level, status, created_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'pending', ?, ?)",
         sqlite::ErrorText::kMessage);
  s.Bind(r.ID).Bind(r.AgentID).Bind(r.AgentName).Bind(r.ToolName).Bind(r.ArgumentsJSON).Bind(r.ServerName);
  s.BindInt(r.RiskScore).Bind(r.RiskLevel).Bind(r.CreatedAt).Bind(r.ExpiresAt);
  if (auto n = s.Run(); !n) return Fail(Wrap(n.error(), "insert approval request"));
  return r;
}

Result<DB::Created> DB::CreateIfAbsent(std::string_view agent_id, std::string_view agent_name,
                                       std::string_view tool_name, std::string_view arguments_json,
                                       std::string_view server_name, std::optional<int64_t> risk_score,
                                       std::optional<std::string> risk_level, int64_t ttl_sec,
                                       std::string_view dedup_key) {
  if (dedup_key.empty()) return Fail(Error("create approval request: empty dedup key"));
  if (auto n = ExpireOld(); !n) return Fail(Wrap(n.error(), "expire sweep before insert"));
  if (auto st = PurgeOld(); !st) return Fail(Wrap(st.error(), "retention purge before insert"));
  auto lease = pool_->Acquire();
  if (!lease) return Fail(lease.error());
  {
    Stmt c(lease->get(), "SELECT COUNT(*) FROM approval_requests WHERE status = 'pending'", sqlite::ErrorText::kMessage);
    auto r = c.Step();
    if (!r) return Fail(Wrap(r.error(), "count pending approvals"));
    if (c.Int(0) >= kPendingCap) return Fail(Error(kErrQueueAtCapacity));
  }
  auto id = NewUUID();
  if (!id) return Fail(id.error());
  const TimePoint now = WallNow();
  Request r{*id, std::string(agent_id), std::string(agent_name), std::string(tool_name), std::string(arguments_json),
            std::string(server_name), risk_score, risk_level, "pending", std::nullopt, std::nullopt, LegacyTime(now),
            std::nullopt, LegacyTime(now + std::chrono::seconds(ttl_sec))};
  Stmt s(lease->get(),
         "INSERT INTO approval_requests (id, agent_id, agent_name, tool_name, arguments_json, server_name, "
         "risk_score, risk_level, status, created_at, expires_at, dedup_key) "
         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'pending', ?, ?, ?) "
         "ON CONFLICT(dedup_key) WHERE status = 'pending' AND dedup_key IS NOT NULL DO NOTHING",
         sqlite::ErrorText::kMessage);
  s.Bind(r.ID).Bind(r.AgentID).Bind(r.AgentName).Bind(r.ToolName).Bind(r.ArgumentsJSON).Bind(r.ServerName);
  s.BindInt(r.RiskScore).Bind(r.RiskLevel).Bind(r.CreatedAt).Bind(r.ExpiresAt).Bind(dedup_key);
  auto n = s.Run();
  if (!n) return Fail(Wrap(n.error(), "insert approval request"));
  if (*n == 0) return Created{};
  return Created{std::move(r), true};
}

Result<std::optional<Request>> DB::Get(std::string_view id) {
  auto lease = pool_->Acquire();
  if (!lease) return Fail(Wrap(lease.error(), "get approval request"));
  Stmt s(lease->get(), fmt::format("SELECT {} FROM approval_requests WHERE id = ?", kLegacyColumns),
         sqlite::ErrorText::kMessage);
  s.Bind(id);
  auto r = s.Step();
  if (!r) return Fail(Wrap(r.error(), "get approval request"));
  if (!*r) return std::optional<Request>();
  return std::optional<Request>(ReadRequest(s));
}

Result<std::vector<Request>> DB::ListPending() {
  (void)ExpireOld();
  auto lease = pool_->Acquire();
  if (!lease) return Fail(Wrap(lease.error(), "list pending approvals"));
  Stmt s(lease->get(),
         fmt::format("SELECT {} FROM approval_requests WHERE status = 'pending' ORDER BY created_at DESC",
                     kLegacyColumns),
         sqlite::ErrorText::kMessage);
  std::vector<Request> out;
  bool first = true;
  for (;;) {
    auto r = s.Step();
    if (!r) return Fail(first ? Wrap(r.error(), "list pending approvals") : r.error());
    first = false;
    if (!*r) break;
    out.push_back(ReadRequest(s));
  }
  return out;
}

Status DB::Decide(std::string_view id, bool approve, std::string_view decision_by, std::string_view decision_sig) {
  if (approve) return Fail(Error(kErrApproveNeedsPresence));
  auto lease = pool_->Acquire();
  if (!lease) return Fail(Wrap(lease.error(), "decide approval"));
  Stmt s(lease->get(),
         "UPDATE approval_requests SET status = 'denied', decision_by = ?, decision_sig = ?, decided_at = ? "
         "WHERE id = ? AND status = 'pending' AND digest IS NULL",
         sqlite::ErrorText::kMessage);
  s.Bind(decision_by).Bind(decision_sig).Bind(LegacyNow()).Bind(id);
  auto n = s.Run();
  if (!n) return Fail(Wrap(n.error(), "decide approval"));
  if (*n > 0) return {};
  Stmt q(lease->get(), "SELECT digest IS NOT NULL FROM approval_requests WHERE id = ?", sqlite::ErrorText::kMessage);
  q.Bind(id);
  auto r = q.Step();
  if (r && *r && q.Int(0) != 0) {
    return Fail(WrapAs(Error(kErrOwnedByBroker), fmt::format("approval {}: {}", id, kErrOwnedByBroker.text)));
  }
  return Fail(Errorf("approval {} is not pending (already decided or expired)", id));
}

Result<Counts> DB::StatusCounts() {
  const std::string now = LegacyNow();
  auto lease = pool_->Acquire();
  if (!lease) return Fail(lease.error());
  Counts c;
  Stmt g(lease->get(), "SELECT status, COUNT(*) FROM approval_requests GROUP BY status", sqlite::ErrorText::kMessage);
  for (;;) {
    auto r = g.Step();
    if (!r) return Fail(r.error());
    if (!*r) break;
    const std::string st = g.Text(0);
    const int64_t n = g.Int(1);
    if (st == "pending") c.Pending = n;
    else if (st == "approved") c.Approved = n;
    else if (st == "consumed") c.Consumed = n;
    else if (st == "denied") c.Denied = n;
    else if (st == "expired") c.Expired = n;
    else if (st == "cancelled") c.Cancelled = n;
    else {
      c.Unknown += n;
      c.UnknownStatuses.push_back(st);
    }
  }
  Stmt d(lease->get(), "SELECT COUNT(*) FROM approval_requests WHERE status = 'pending' AND expires_at < ?",
         sqlite::ErrorText::kMessage);
  d.Bind(now);
  auto r = d.Step();
  if (!r) return Fail(Wrap(r.error(), "count due-but-unswept pending rows"));
  const int64_t due = d.Int(0);
  if (due > c.Pending) {
    return Fail(Errorf("census is inconsistent: {} rows due but only {} pending (a concurrent sweep moved rows "
                       "between the two queries; retry)",
                       due, c.Pending));
  }
  c.Pending -= due;
  c.Expired += due;
  return c;
}

Result<std::optional<int64_t>> DB::ExpireOld() {
  auto lease = pool_->Acquire();
  if (!lease) return Fail(lease.error());
  Stmt s(lease->get(),
         "UPDATE approval_requests SET status = 'expired' WHERE status = 'pending' AND expires_at < ? AND digest IS "
         "NULL",
         sqlite::ErrorText::kMessage);
  s.Bind(LegacyNow());
  auto n = s.Run();
  if (!n) return Fail(n.error());
  return std::optional<int64_t>(*n);
}

Status DB::PurgeOld() {
  auto lease = pool_->Acquire();
  if (!lease) return Fail(lease.error());
  Stmt s(lease->get(), "DELETE FROM approval_requests WHERE status != 'pending' AND created_at < ?",
         sqlite::ErrorText::kMessage);
  s.Bind(LegacyTime(WallNow() - std::chrono::hours(24 * 30)));
  if (auto n = s.Run(); !n) return Fail(n.error());
  return {};
}

// ---- held rows ----

void DB::SetRecordSigner(std::shared_ptr<const RecordSigner> signer) { signer_ = std::move(signer); }

Result<std::string> DB::Sign(std::string_view digest, std::string_view status, std::string_view by,
                             std::string_view method, std::string_view at) const {
  if (!signer_) return Fail(Error(kErrNoRecordSigner));
  auto sig = signer_->SignRecord(RecordMessage(digest, status, by, method, at));
  if (!sig) return Fail(Wrap(sig.error(), "sign record"));
  return crypto::Base64Encode(*sig);
}

Status DB::InsertHeld(const HeldRow& row) {
  if (row.ID.empty() || row.Digest.empty() || row.GrantKey.empty()) {
    return Fail(Error("insert held row: id, digest and grant key are required"));
  }
  if (!signer_) return Fail(Error(kErrNoRecordSigner));
  auto lease = pool_->Acquire();
  if (!lease) return Fail(Wrap(lease.error(), "insert held row"));
  {
    Stmt c(lease->get(), "SELECT COUNT(*) FROM approval_requests WHERE status = 'pending'", sqlite::ErrorText::kMessage);
    auto r = c.Step();
    if (!r) return Fail(Wrap(r.error(), "count pending approvals"));
    if (c.Int(0) >= kPendingCap) return Fail(Error(kErrQueueAtCapacity));
  }
  Stmt s(lease->get(),
         "INSERT INTO approval_requests (id, agent_id, agent_name, tool_name, arguments_json, server_name, status, "
         "created_at, expires_at, dedup_key, digest, nonce, challenge, hold_id, console_user, harness, "
         "permission_mode, rule_id, policy_hash, cwd, match_class) "
         "VALUES (?, ?, ?, ?, ?, 'hook', 'pending', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
         sqlite::ErrorText::kMessage);
  s.BindNoCopy(row.ID).BindNoCopy(row.Session).BindNoCopy(row.Harness).BindNoCopy(row.Tool);
  s.BindNoCopy(row.ArgumentsJSON).Bind(FormatTime(row.CreatedAt)).Bind(FormatTime(row.ExpiresAt));
  s.Bind("hold:" + (row.DedupKey.empty() ? row.GrantKey : row.DedupKey));
  s.BindNoCopy(row.Digest).BindNoCopy(row.Nonce).BindNoCopy(row.Challenge).Bind(NullIfEmpty(row.HoldID));
  s.BindNoCopy(row.ConsoleUser).BindNoCopy(row.Harness).BindNoCopy(row.PermissionMode).BindNoCopy(row.RuleID);
  s.BindNoCopy(row.PolicyHash).BindNoCopy(row.Cwd).Bind(NullIfEmpty(row.MatchClass));
  if (auto n = s.Run(); !n) return Fail(Wrap(n.error(), "insert held row"));
  return {};
}

Result<bool> DB::DecideHeld(const HeldDecision& d) {
  if (d.Status != "approved" && d.Status != "denied") {
    return Fail(Errorf("decide held: status {} is not a decision", textfmt::QuoteText(d.Status)));
  }
  if (d.Status == "approved" && d.Proof.empty()) return Fail(Error(kErrApproveNeedsPresence));
  if (d.Proof.size() > 1368) return Fail(Errorf("decide held: proof over {} bytes", 1024));
  const std::string at = FormatTime(d.DecidedAt);
  auto sig = Sign(d.Digest, d.Status, d.DecisionBy, d.Method, at);
  if (!sig) return Fail(sig.error());
  auto lease = pool_->Acquire();
  if (!lease) return Fail(Wrap(lease.error(), "decide held"));
  Stmt s(lease->get(),
         "UPDATE approval_requests SET status = ?, decision_by = ?, method = ?, proof = ?, guidance = ?, "
         "guidance_by = ?, decided_at = ?, record_sig = ?, reason = ? "
         "WHERE id = ? AND digest = ? AND status = 'pending' AND expires_at > ?",
         sqlite::ErrorText::kMessage);
  s.Bind(d.Status).Bind(d.DecisionBy).Bind(d.Method).Bind(NullIfEmpty(d.Proof)).Bind(NullIfEmpty(d.Guidance));
  s.Bind(NullIfEmpty(d.GuidanceBy)).Bind(at).Bind(*sig).Bind(NullIfEmpty(d.Reason)).Bind(d.ID).Bind(d.Digest).Bind(at);
  auto n = s.Run();
  if (!n) return Fail(Wrap(n.error(), "decide held"));
  return *n == 1;
}

Result<bool> DB::TransitionHeld(const HeldTransition& t) {
  if (t.To != "expired" && t.To != "consumed" && t.To != "cancelled") {
    return Fail(Errorf("transition held: {} is not a transition target", textfmt::QuoteText(t.To)));
  }
  if (t.To == "cancelled" && t.Reason.empty()) return Fail(Error("transition held: cancelled needs a reason"));
  if (t.From.empty() || t.From.size() > 3) {
    return Fail(Errorf("transition held: bad From set [{}]", fmt::join(t.From, " ")));
  }
  auto lease = pool_->Acquire();
  if (!lease) return Fail(lease.error());
  sqlite3* c = lease->get();
  if (auto st = Exec(c, "BEGIN IMMEDIATE", sqlite::ErrorText::kMessage); !st) return Fail(st.error());
  bool applied = false;
  auto body = [&]() -> Status {
    Stmt r(c, "SELECT status, decision_by, method, decided_at FROM approval_requests WHERE id = ? AND digest = ?",
           sqlite::ErrorText::kMessage);
    r.Bind(t.ID).Bind(t.Digest);
    auto row = r.Step();
    if (!row) return Fail(Wrap(row.error(), "transition held: read"));
    if (!*row) return {};
    const std::string by = r.Text(1), method = r.Text(2);
    std::string at = FormatTime(t.At);
    if (t.To == "consumed" && !r.IsNull(3)) at = r.Text(3);
    auto sig = Sign(t.Digest, t.To, by, method, at);
    if (!sig) return Fail(sig.error());
    std::vector<std::string> from = t.From;
    while (from.size() < 3) from.push_back(from.front());
    Stmt u(c,
           "UPDATE approval_requests SET status = ?, reason = ?, decided_at = ?, record_sig = ? "
           "WHERE id = ? AND digest = ? AND status IN (?, ?, ?)",
           sqlite::ErrorText::kMessage);
    u.Bind(t.To).Bind(NullIfEmpty(t.Reason)).Bind(at).Bind(*sig).Bind(t.ID).Bind(t.Digest);
    u.Bind(from[0]).Bind(from[1]).Bind(from[2]);
    auto n = u.Run();
    if (!n) return Fail(Wrap(n.error(), "transition held"));
    applied = *n == 1;
    return {};
  };
  if (auto st = body(); !st) {
    (void)Exec(c, "ROLLBACK");
    return Fail(st.error());
  }
  if (auto st = Exec(c, "COMMIT", sqlite::ErrorText::kMessage); !st) {
    if (sqlite3_get_autocommit(c) == 0) (void)Exec(c, "ROLLBACK");
    return Fail(Wrap(st.error(), "transition held: commit"));
  }
  return applied;
}

Result<bool> DB::SetExpiryOutcome(std::string_view id, std::string_view digest, std::string_view outcome) {
  if (ExpiryOutcomeRank(outcome) == 0) {
    return Fail(Errorf("set expiry outcome: {} is not an expired_then value", textfmt::QuoteText(outcome)));
  }
  auto lease = pool_->Acquire();
  if (!lease) return Fail(Wrap(lease.error(), "set expiry outcome"));
  Stmt s(lease->get(),
         fmt::format("UPDATE approval_requests SET expired_then = ? WHERE id = ? AND digest = ? AND status = "
                     "'expired' AND (expired_then IS NULL OR {} > {})",
                     RankSQL("?"), RankSQL("expired_then")),
         sqlite::ErrorText::kMessage);
  s.Bind(outcome).Bind(id).Bind(digest).Bind(outcome);
  auto n = s.Run();
  if (!n) return Fail(Wrap(n.error(), "set expiry outcome"));
  return *n == 1;
}

Result<std::vector<std::string>> DB::CancelOrphanedHolds(TimePoint now) {
  auto lease = pool_->Acquire();
  if (!lease) return Fail(lease.error());
  sqlite3* c = lease->get();
  std::vector<std::string> ids;
  auto st = WithTx(c, [&]() -> Status {
    std::vector<std::pair<std::string, std::string>> rows;
    {
      Stmt s(c,
             "SELECT id, digest FROM approval_requests WHERE status = 'pending' AND (hold_id IS NOT NULL OR digest "
             "IS NOT NULL)",
             sqlite::ErrorText::kMessage);
      bool first = true;
      for (;;) {
        auto r = s.Step();
        if (!r) return Fail(first ? Wrap(r.error(), "startup sweep: select") : r.error());
        first = false;
        if (!*r) break;
        rows.emplace_back(s.Text(0), s.Text(1));
      }
    }
    const std::string at = FormatTime(now);
    for (const auto& [id, digest] : rows) {
      auto sig = Sign(digest, "cancelled", "", "", at);
      if (!sig) return Fail(sig.error());
      Stmt u(c,
             "UPDATE approval_requests SET status = 'cancelled', reason = 'daemon_restart', decided_at = ?, "
             "record_sig = ? WHERE id = ? AND status = 'pending'",
             sqlite::ErrorText::kMessage);
      u.Bind(at).Bind(*sig).Bind(id);
      if (auto n = u.Run(); !n) return Fail(Wrap(n.error(), fmt::format("startup sweep: cancel {}", id)));
      ids.push_back(id);
    }
    return {};
  });
  if (!st) return Fail(st.error());
  return ids;
}

Result<std::optional<HeldRecord>> DB::GetHeld(std::string_view id) {
  auto lease = pool_->Acquire();
  if (!lease) return Fail(Wrap(lease.error(), "get held"));
  Stmt s(lease->get(),
         "SELECT id, agent_id, agent_name, tool_name, arguments_json, status, created_at, expires_at, hold_id, "
         "console_user, permission_mode, rule_id, match_class, policy_hash, cwd, digest, nonce, challenge, reason, "
         "decision_by, method, proof, guidance, guidance_by, decided_at, record_sig FROM approval_requests WHERE id = ?",
         sqlite::ErrorText::kMessage);
  s.Bind(id);
  auto r = s.Step();
  if (!r) return Fail(Wrap(r.error(), "get held"));
  if (!*r) return std::optional<HeldRecord>();
  HeldRecord h;
  h.ID = s.Text(0);
  h.Session = s.Text(1);
  h.Harness = s.Text(2);
  h.Tool = s.Text(3);
  h.ArgumentsJSON = s.Text(4);
  h.Status = s.Text(5);
  h.CreatedAt = ParseTime(s.Text(6)).value_or(TimePoint{});
  h.ExpiresAt = ParseTime(s.Text(7)).value_or(TimePoint{});
  h.HoldID = s.Text(8);
  h.ConsoleUser = s.Text(9);
  h.PermissionMode = s.Text(10);
  h.RuleID = s.Text(11);
  h.MatchClass = s.Text(12);
  h.PolicyHash = s.Text(13);
  h.Cwd = s.Text(14);
  h.Digest = s.Text(15);
  h.Nonce = s.Text(16);
  h.Challenge = s.Text(17);
  h.Reason = s.Text(18);
  h.DecisionBy = s.Text(19);
  h.Method = s.Text(20);
  h.Proof = s.Text(21);
  h.Guidance = s.Text(22);
  h.GuidanceBy = s.Text(23);
  h.DecidedAt = s.Text(24);
  h.RecordSig = s.Text(25);
  return std::optional<HeldRecord>(std::move(h));
}

Result<std::string> DB::VerifiedHeldStatus(std::string_view id) {
  auto row = GetHeld(id);
  if (!row) return Fail(row.error());
  if (!*row) return Fail(Error("sql: no rows in result set"));
  const HeldRecord& h = **row;
  if (h.Digest.empty()) return Fail(Error(kErrNotBrokerRow));
  if (h.Status == "pending") return std::string("pending");
  if (!signer_) return Fail(Error(kErrNoRecordSigner));
  auto sig = crypto::Base64Decode(h.RecordSig);
  if (!sig || sig->empty()) return Fail(Error(kErrRecordSigInvalid));
  if (!signer_->VerifyRecord(RecordMessage(h.Digest, h.Status, h.DecisionBy, h.Method, h.DecidedAt), *sig)) {
    return Fail(Error(kErrRecordSigInvalid));
  }
  if (h.Status == "approved" && h.Proof.empty()) return Fail(Error(kErrRecordSigInvalid));
  return h.Status;
}

bool DB::IsApproved(std::string_view id) {
  auto st = VerifiedHeldStatus(id);
  return st && *st == "approved";
}

// ---- outcomes ----

std::string HeldOutcomesQuery(bool has_rule_id, bool has_match_class, bool has_hold_id, bool has_expired_then) {
  return fmt::format(
      "SELECT {}, {}, status, created_at, expires_at, decided_at, {}, {} FROM approval_requests WHERE created_at >= "
      "? ORDER BY created_at DESC LIMIT ?",
      has_rule_id ? "rule_id" : "NULL", has_match_class ? "match_class" : "NULL",
      has_hold_id ? "hold_id IS NOT NULL" : "0", has_expired_then ? "expired_then" : "NULL");
}

TimePoint ParseOutcomeTime(const std::optional<std::string>& text) {
  if (!text) return {};
  if (auto t = ParseTime(*text)) return *t;
  if (auto t = textfmt::ParseRFC3339(*text)) return *t;
  return {};
}

std::string_view Outcome::Bucket() const {
  if (Status == "denied") return "deny";
  if (Status == "expired") return "expired";
  if (Status == "pending" || Status == "approved") return "open";
  if (Status == "consumed") return "allow";
  if (Status == "cancelled") return "cancelled";
  return "other";
}

std::string_view Outcome::BucketAt(TimePoint now) const {
  if (Status == "pending" && ExpiresAt != TimePoint{} && ExpiresAt < now) return "expired";
  return Bucket();
}

Result<DB::Outcomes> DB::HeldOutcomes(TimePoint since, int limit) {
  bool has[4];
  const std::string_view cols[4] = {"rule_id", "match_class", "hold_id", "expired_then"};
  for (int i = 0; i < 4; ++i) {
    auto h = HasColumn(cols[i]);
    if (!h) return Fail(h.error());
    has[i] = *h;
  }
  if (limit <= 0 || limit > 20000) limit = 20000;
  auto lease = pool_->Acquire();
  if (!lease) return Fail(Wrap(lease.error(), "read approval outcomes"));
  Stmt s(lease->get(), HeldOutcomesQuery(has[0], has[1], has[2], has[3]), sqlite::ErrorText::kMessage);
  s.Bind(FormatTime(since)).BindInt(limit + 1);
  Outcomes out;
  for (;;) {
    auto r = s.Step();
    if (!r) return Fail(Wrap(r.error(), "read approval outcomes"));
    if (!*r) break;
    if (static_cast<int>(out.list.size()) == limit) {
      out.truncated = true;
      break;
    }
    Outcome o;
    o.RuleID = s.Text(0);
    o.MatchClass = s.Text(1);
    o.Status = s.Text(2);
    o.CreatedAt = ParseOutcomeTime(s.OptText(3));
    o.ExpiresAt = ParseOutcomeTime(s.OptText(4));
    o.DecidedAt = ParseOutcomeTime(s.OptText(5));
    o.Held = s.Int(6) != 0;
    o.ExpiryOutcome = s.Text(7);
    out.list.push_back(std::move(o));
  }
  return out;
}

}  // namespace tovra::approval
