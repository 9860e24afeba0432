#include "internal/execconfirm/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "internal/filemode/filemode.h"
#include "internal/json/writer.h"
#include "internal/paths/filepath.h"
#include "internal/sqlite/error.h"
#include "internal/sqlite/open.h"
#include "internal/sqlite/pool.h"
#include "internal/sqlite/stmt.h"
#include "internal/sqlite/stored_time.h"
#include "internal/sqlite/writers.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::execconfirm {
namespace {

using sqlite::Exec;
using sqlite::Pool;
using sqlite::Stmt;

constexpr int kBusyTimeoutMs = 5000;
constexpr int kRetryAttempts = 6;

constexpr std::array<std::string_view, 3> kKinds = {kKindExecConfirm, kKindScriptRead, kKindIdentitySighting};
constexpr std::array<std::string_view, 4> kDropClasses = {"parse_capped", "parse_failed", "parse_opaque", "body_dyn"};
constexpr std::array<std::string_view, 4> kDropColumns = {"script_drop_parse_capped", "script_drop_parse_failed",
                                                          "script_drop_parse_opaque", "script_drop_body_dyn"};

constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS exec_confirmations (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	finding_id TEXT NOT NULL,
	rule_id TEXT NOT NULL,
	pack_serial INTEGER NOT NULL DEFAULT 0,
	pack_digest TEXT NOT NULL DEFAULT '',
	session_uuid TEXT NOT NULL DEFAULT '',
	hook_pid INTEGER NOT NULL DEFAULT 0,
	hook_pid_version INTEGER NOT NULL DEFAULT 0,
	created_at TEXT NOT NULL,
	window_until TEXT NOT NULL,
	expires_at TEXT NOT NULL,
	outcome TEXT NOT NULL,
	reason TEXT NOT NULL DEFAULT '',
	exec_pid INTEGER NOT NULL DEFAULT 0,
	exec_pid_version INTEGER NOT NULL DEFAULT 0,
	ancestry_depth INTEGER NOT NULL DEFAULT 0,
	argv_sha256 TEXT NOT NULL DEFAULT '',
	argv_masked TEXT NOT NULL DEFAULT '',
	via TEXT NOT NULL DEFAULT '',
	exec_signing_id TEXT NOT NULL DEFAULT '',
	exec_team_id TEXT NOT NULL DEFAULT '',
	exec_cdhash TEXT NOT NULL DEFAULT '',
	exec_platform_binary INTEGER NOT NULL DEFAULT 0,
	kind TEXT NOT NULL DEFAULT 'exec_confirm',
	script_relpath TEXT NOT NULL DEFAULT '',
	script_interpreter TEXT NOT NULL DEFAULT '',
	script_sha256 TEXT NOT NULL DEFAULT '',
	script_dev INTEGER NOT NULL DEFAULT 0,
	script_ino INTEGER NOT NULL DEFAULT 0,
	script_mtime_ns INTEGER NOT NULL DEFAULT 0,
	script_size INTEGER NOT NULL DEFAULT 0,
	script_session_written TEXT NOT NULL DEFAULT '',
	script_body_status TEXT NOT NULL DEFAULT '',
	script_opaque INTEGER NOT NULL DEFAULT 0,
	script_memo INTEGER NOT NULL DEFAULT 0,
	script_rule_ids TEXT NOT NULL DEFAULT '',
	script_line INTEGER NOT NULL DEFAULT 0,
	script_applied INTEGER NOT NULL DEFAULT 0,
	script_withheld TEXT NOT NULL DEFAULT '',
	script_drop_parse_capped INTEGER NOT NULL DEFAULT 0,
	script_drop_parse_failed INTEGER NOT NULL DEFAULT 0,
	script_drop_parse_opaque INTEGER NOT NULL DEFAULT 0,
	script_drop_body_dyn INTEGER NOT NULL DEFAULT 0,
	UNIQUE(finding_id, rule_id)
);
CREATE INDEX IF NOT EXISTS idx_exec_confirm_expires ON exec_confirmations(expires_at);
CREATE INDEX IF NOT EXISTS idx_exec_confirm_created ON exec_confirmations(created_at);
CREATE INDEX IF NOT EXISTS idx_exec_confirm_outcome ON exec_confirmations(outcome);
)";

// The 25 columns from via on, with their declarations, in table order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kMigratedColumns = {{
    {"via", "TEXT NOT NULL DEFAULT ''"},
    {"exec_signing_id", "TEXT NOT NULL DEFAULT ''"},
    {"exec_team_id", "TEXT NOT NULL DEFAULT ''"},
    {"exec_cdhash", "TEXT NOT NULL DEFAULT ''"},
    {"exec_platform_binary", "INTEGER NOT NULL DEFAULT 0"},
    {"kind", "TEXT NOT NULL DEFAULT 'exec_confirm'"},
    {"script_relpath", "TEXT NOT NULL DEFAULT ''"},
    {"script_interpreter", "TEXT NOT NULL DEFAULT ''"},
    {"script_sha256", "TEXT NOT NULL DEFAULT ''"},
    {"script_dev", "INTEGER NOT NULL DEFAULT 0"},
    {"script_ino", "INTEGER NOT NULL DEFAULT 0"},
    {"script_mtime_ns", "INTEGER NOT NULL DEFAULT 0"},
    {"script_size", "INTEGER NOT NULL DEFAULT 0"},
    {"script_session_written", "TEXT NOT NULL DEFAULT ''"},
    {"script_body_status", "TEXT NOT NULL DEFAULT ''"},
    {"script_opaque", "INTEGER NOT NULL DEFAULT 0"},
    {"script_memo", "INTEGER NOT NULL DEFAULT 0"},
    {"script_rule_ids", "TEXT NOT NULL DEFAULT ''"},
    {"script_line", "INTEGER NOT NULL DEFAULT 0"},
    {"script_applied", "INTEGER NOT NULL DEFAULT 0"},
    {"script_withheld", "TEXT NOT NULL DEFAULT ''"},
    {"script_drop_parse_capped", "INTEGER NOT NULL DEFAULT 0"},
    {"script_drop_parse_failed", "INTEGER NOT NULL DEFAULT 0"},
    {"script_drop_parse_opaque", "INTEGER NOT NULL DEFAULT 0"},
    {"script_drop_body_dyn", "INTEGER NOT NULL DEFAULT 0"},
}};

constexpr std::string_view kConfirmColumns =
    "id, finding_id, rule_id, pack_serial, pack_digest, session_uuid, hook_pid, hook_pid_version, created_at, "
    "window_until, expires_at, outcome, reason, exec_pid, exec_pid_version, ancestry_depth, argv_sha256, argv_masked, "
    "via, exec_signing_id, exec_team_id, exec_cdhash, exec_platform_binary";

int64_t Ns(Time t) { return sqlite::TimeNs(t); }

template <class F>
auto RetryBusy(F op) -> decltype(op()) {
  decltype(op()) r = op();
  for (int k = 0; k < kRetryAttempts; ++k) {
    if (r || !sqlite::IsBusy(r.error())) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(50 << k));
    if (k + 1 < kRetryAttempts) r = op();
  }
  return r;
}

bool HasAny(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

Status CheckEffectWords(const std::vector<std::string>& rule_ids, std::string_view withheld) {
  for (const std::string& id : rule_ids) {
    if (id.empty() || HasAny(id, std::string_view("/\\ \t\n,", 7))) {
      return Fail(Errorf("exec confirm store: rule id {} is not a bare id", textfmt::QuoteText(id)));
    }
  }
  if (HasAny(withheld, std::string_view("/\\ \t\n,", 7))) {
    return Fail(Errorf("exec confirm store: withheld {} is not a bare word", textfmt::QuoteText(withheld)));
  }
  return {};
}

Result<std::array<int64_t, 4>> DropValues(const std::map<std::string, int64_t>& dropped) {
  std::array<int64_t, 4> v{};
  for (const auto& [cls, n] : dropped) {
    size_t i = 0;
    while (i < kDropClasses.size() && kDropClasses[i] != cls) ++i;
    if (i == kDropClasses.size()) {
      return Fail(Errorf("exec confirm store: body-drop class {} has no column", textfmt::QuoteText(cls)));
    }
    if (n < 0) {
      return Fail(Errorf("exec confirm store: body-drop class {} count {} is negative", textfmt::QuoteText(cls), n));
    }
    v[i] = n;
  }
  return v;
}

Status KindListed(std::string_view kind) {
  for (std::string_view k : kKinds) {
    if (k == kind) return {};
  }
  return Fail(Errorf("exec confirm store: row kind {} is not in ExecLedgerRowKinds", textfmt::QuoteText(kind)));
}

std::string JoinIds(const std::vector<std::string>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += ids[i];
  }
  return out;
}

std::vector<std::string> SplitIds(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t comma = s.find(',', start);
    out.emplace_back(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Result<std::set<std::string>> TableColumns(sqlite3* db) {
  Stmt s(db, "SELECT name FROM pragma_table_info('exec_confirmations')");
  std::set<std::string> cols;
  for (;;) {
    auto r = s.Step();
    if (!r) return Fail(r.error());
    if (!*r) return cols;
    cols.insert(s.Text(0));
  }
}

Status Migrate(sqlite3* db) {
  auto cols = TableColumns(db);
  if (!cols) return Fail(cols.error());
  for (const auto& [name, decl] : kMigratedColumns) {
    if (cols->contains(std::string(name))) continue;
    const std::string sql = fmt::format("ALTER TABLE exec_confirmations ADD COLUMN {} {}", name, decl);
    if (auto st = Exec(db, sql.c_str()); !st) return Fail(Wrap(st.error(), fmt::format("add column {}", name)));
  }
  return Exec(db, "CREATE INDEX IF NOT EXISTS idx_exec_confirm_kind ON exec_confirmations(kind)");
}

Status EnsureRootOnlyFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  ::close(fd);
  if (::chmod(path.c_str(), 0600) != 0) return Fail(Error::FromErrno(errno, "chmod " + path));
  return {};
}

Status WithTx(sqlite3* db, const std::function<Status()>& body) {
  if (auto st = Exec(db, "BEGIN IMMEDIATE"); !st) return st;
  auto st = body();
  if (st) st = Exec(db, "COMMIT");
  if (!st && sqlite3_get_autocommit(db) == 0) (void)Exec(db, "ROLLBACK");
  return st;
}

}  // namespace

std::span<const std::string_view> ExecLedgerRowKinds() { return kKinds; }
std::span<const std::string_view> BodyDropClasses() { return kDropClasses; }

std::string FormatTime(Time t) { return textfmt::FormatRFC3339Fixed(t, 9); }

Time ParseTime(std::string_view text) {
  auto t = textfmt::ParseRFC3339(text);
  return t ? *t : Time{};
}

Result<std::shared_ptr<ExecConfirmStore>> OpenExecConfirmStore(std::string_view data_dir) {
  // The folder first: its real path keys the store, and a folder that does
  // not exist yet has none.
  if (auto st = filemode::MkdirAll(data_dir, 0700); !st) return Fail(Wrap(st.error(), "exec confirm store"));
  return sqlite::Writers::Process().Open<ExecConfirmStore>(
      paths::Join({data_dir, kFileName}), [](const std::string& path) { return ExecConfirmStore::OpenFile(path); });
}

Result<std::shared_ptr<ExecConfirmStore>> ExecConfirmStore::OpenFile(const std::string& path) {
  if (auto st = sqlite::CheckStoreFiles(path); !st) return Fail(Wrap(st.error(), "exec confirm store"));
  if (auto st = EnsureRootOnlyFile(path); !st) return Fail(Wrap(st.error(), "exec confirm store"));
  sqlite::PoolOptions opts;
  opts.busy_timeout_ms = kBusyTimeoutMs;
  opts.connection_pragmas = {"PRAGMA secure_delete = ON"};
  auto pool = Pool::Open(path, std::move(opts));
  if (!pool) return Fail(pool.error());
  std::shared_ptr<ExecConfirmStore> store(new ExecConfirmStore());
  store->db_ = std::move(*pool);
  store->path_ = path;
  auto fail = [&](Error err) -> Result<std::shared_ptr<ExecConfirmStore>> {
    (void)store->CloseNow();
    return Fail(std::move(err));
  };
  {
    auto lease = store->db_->Acquire();
    if (!lease) return fail(lease.error());
    auto pragma_failed = [&](std::string_view pragma, const Error& err) {
      Error e = WrapAs(err, fmt::format("exec confirm store: {}: {}", pragma, err));
      lease = Pool::Lease();
      return fail(e);
    };
    if (auto st = Exec(lease->get(), "PRAGMA secure_delete = ON"); !st) {
      return pragma_failed("PRAGMA secure_delete = ON", st.error());
    }
    if (auto mode = sqlite::SetWAL(lease->get()); !mode) {
      return pragma_failed("PRAGMA journal_mode = WAL", mode.error());
    }
    const std::string schema(kSchema);
    if (auto st = Exec(lease->get(), schema.c_str()); !st) {
      Error e = Wrap(st.error(), "exec confirm store: schema");
      lease = Pool::Lease();
      return fail(e);
    }
    if (auto st = Migrate(lease->get()); !st) {
      Error e = Wrap(st.error(), "exec confirm store: migrate");
      lease = Pool::Lease();
      return fail(e);
    }
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    return fail(Wrap(Error::FromErrno(errno, "chmod " + path), "exec confirm store: chmod"));
  }
  return store;
}

Result<std::shared_ptr<ExecConfirmStore>> OpenExecConfirmStoreReadOnly(std::string_view data_dir) {
  const std::string path = paths::Join({data_dir, kFileName});
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int e = errno;
    return Fail(WrapAs(Error::FromErrno(e, "stat " + path),
                       fmt::format("exec confirm store not found at {}: stat {}: {}", path, path, std::strerror(e))));
  }
  sqlite::PoolOptions opts;
  opts.read_only = true;
  opts.busy_timeout_ms = kBusyTimeoutMs;
  auto pool = Pool::Open(path, std::move(opts));
  if (!pool) return Fail(pool.error());
  {
    auto lease = (*pool)->Acquire();
    if (!lease) return Fail(lease.error());
    Stmt ping(lease->get(), "SELECT 1 FROM sqlite_master LIMIT 1");
    if (auto r = ping.Step(); !r) {
      Error err = r.error();
      lease = Pool::Lease();
      (void)(*pool)->Close();
      return Fail(err);
    }
  }
  std::shared_ptr<ExecConfirmStore> store(new ExecConfirmStore());
  store->db_ = std::move(*pool);
  store->path_ = path;
  store->read_only_ = true;
  return store;
}

ExecConfirmStore::~ExecConfirmStore() { (void)CloseNow(); }

Status ExecConfirmStore::CloseNow() {
  if (!open_count_.MarkClosed()) return {};
  return db_ ? db_->Close() : Status{};
}

Status ExecConfirmStore::Close() {
  if (read_only_) return CloseNow();
  return sqlite::Writers::Process().Close(path_, *this, [this] { return CloseNow(); });
}

Result<int64_t> ExecConfirmStore::Insert(const ExecConfirmation& r) {
  if (read_only_) return Fail(Error(kErrReadOnly));
  if (r.finding_id.empty() || r.rule_id.empty()) {
    return Fail(Error("exec confirm store: finding_id and rule_id are required"));
  }
  if (auto st = KindListed(kKindExecConfirm); !st) return Fail(st.error());
  return RetryBusy([&]() -> Result<int64_t> {
    auto lease = db_->Acquire();
    if (!lease) return Fail(lease.error());
    Stmt s(lease->get(),
           "INSERT INTO exec_confirmations (finding_id, rule_id, pack_serial, pack_digest, session_uuid, hook_pid, "
           "hook_pid_version, created_at, window_until, expires_at, outcome, reason, exec_pid, exec_pid_version, "
           "ancestry_depth, argv_sha256, argv_masked, via, exec_signing_id, exec_team_id, exec_cdhash, "
           "exec_platform_binary, kind) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    s.Bind(r.finding_id).Bind(r.rule_id).BindInt(r.pack_serial).Bind(r.pack_digest).Bind(r.session_uuid);
    s.BindInt(r.hook_pid).BindInt(r.hook_pid_version);
    s.Bind(FormatTime(r.created_at)).Bind(FormatTime(r.window_until)).Bind(FormatTime(r.expires_at));
    s.Bind(r.outcome.empty() ? std::string("pending") : r.outcome).Bind(r.reason);
    s.BindInt(r.exec_pid).BindInt(r.exec_pid_version).BindInt(r.ancestry_depth).Bind(r.argv_sha256).Bind(r.argv_masked);
    s.Bind(r.via).Bind(r.exec_signing_id).Bind(r.exec_team_id).Bind(r.exec_cdhash);
    s.BindInt(r.exec_platform_binary ? 1 : 0).Bind(kKindExecConfirm);
    auto n = s.Run();
    if (!n) {
      if (sqlite::IsUniqueViolation(n.error())) return Fail(Error(ErrExecConfirmDuplicate));
      return Fail(n.error());
    }
    return sqlite3_last_insert_rowid(lease->get());
  });
}

Result<bool> ExecConfirmStore::Settle(int64_t id, const ExecSettlement& s) {
  if (read_only_) return Fail(Error(kErrReadOnly));
  if (s.outcome != "exec-confirmed" && s.outcome != "exec-cleared" && s.outcome != "unconfirmed") {
    return Fail(Errorf("exec confirm store: {} is not a settled outcome", textfmt::QuoteText(s.outcome)));
  }
  return RetryBusy([&]() -> Result<bool> {
    auto lease = db_->Acquire();
    if (!lease) return Fail(lease.error());
    sqlite3* db = lease->get();
    bool settled = false;
    auto st = WithTx(db, [&]() -> Status {
      Stmt up(db,
              "UPDATE exec_confirmations SET outcome = ?, reason = ?, exec_pid = ?, exec_pid_version = ?, "
              "ancestry_depth = ?, argv_sha256 = ?, argv_masked = ?, via = ?, exec_signing_id = ?, exec_team_id = ?, "
              "exec_cdhash = ?, exec_platform_binary = ? WHERE id = ? AND outcome = 'pending'");
      up.Bind(s.outcome).Bind(s.reason).BindInt(s.exec_pid).BindInt(s.exec_pid_version).BindInt(s.ancestry_depth);
      up.Bind(s.argv_sha256).Bind(s.argv_masked).Bind(s.via).Bind(s.exec_signing_id).Bind(s.exec_team_id);
      up.Bind(s.exec_cdhash).BindInt(s.exec_platform_binary ? 1 : 0).BindInt(id);
      auto n = up.Run();
      if (!n) return Fail(n.error());
      settled = *n == 1;
      if (!settled || s.via.empty()) return {};
      // The sighting commits with the settlement or not at all.
      std::string rule_id;
      std::string created_text;
      {
        Stmt q(db, "SELECT rule_id, created_at FROM exec_confirmations WHERE id = ?");
        q.BindInt(id);
        auto row = q.Step();
        if (!row) return Fail(Wrap(row.error(), "identity sighting: read the settled row"));
        if (!*row) return Fail(Wrap(Error(kErrNoRows), "identity sighting: read the settled row"));
        rule_id = q.Text(0);
        created_text = q.Text(1);
      }
      auto created = textfmt::ParseRFC3339(created_text);
      if (!created) {
        return Fail(WrapAs(created.error(), fmt::format("identity sighting: created_at {}: {}",
                                                        textfmt::QuoteText(created_text), created.error())));
      }
      if (auto k = KindListed(kKindIdentitySighting); !k) return k;
      Stmt ins(db,
               "INSERT INTO exec_confirmations (finding_id, rule_id, created_at, window_until, expires_at, outcome, "
               "kind, via, exec_signing_id, exec_team_id, exec_cdhash, exec_platform_binary) VALUES (?, ?, ?, ?, ?, "
               "'recorded', ?, ?, ?, ?, ?, ?)");
      ins.Bind(fmt::format("sighting:{}", id)).Bind(rule_id).Bind(created_text).Bind(created_text);
      ins.Bind(FormatTime(*created + std::chrono::hours(24 * 14))).Bind(kKindIdentitySighting);
      ins.Bind(s.via).Bind(s.exec_signing_id).Bind(s.exec_team_id).Bind(s.exec_cdhash);
      ins.BindInt(s.exec_platform_binary ? 1 : 0);
      if (auto r = ins.Run(); !r) return Fail(Wrap(r.error(), "identity sighting: insert"));
      return {};
    });
    if (!st) return Fail(st.error());
    return settled;
  });
}

Result<int64_t> ExecConfirmStore::ExpirePending(Time now, std::string_view reason) {
  if (read_only_) return Fail(Error(kErrReadOnly));
  return RetryBusy([&]() -> Result<int64_t> {
    auto lease = db_->Acquire();
    if (!lease) return Fail(lease.error());
    Stmt s(lease->get(),
           "UPDATE exec_confirmations SET outcome = 'unconfirmed', reason = ? WHERE outcome = 'pending' AND "
           "stored_time_ns(window_until) <= ?");
    s.Bind(reason).BindInt(Ns(now));
    return s.Run();
  });
}

Result<int64_t> ExecConfirmStore::Sweep(Time now) {
  if (read_only_) return Fail(Error(kErrReadOnly));
  return RetryBusy([&]() -> Result<int64_t> {
    auto lease = db_->Acquire();
    if (!lease) return Fail(lease.error());
    Stmt s(lease->get(), "DELETE FROM exec_confirmations WHERE stored_time_ns(expires_at) <= ?");
    s.BindInt(Ns(now));
    return s.Run();
  });
}

Result<int64_t> ExecConfirmStore::InsertScriptRead(const ScriptRead& r) {
  if (read_only_) return Fail(Error(kErrReadOnly));
  if (r.hook_anchor.empty() || r.reason.empty()) {
    return Fail(Error("exec confirm store: script read needs hook_anchor and reason"));
  }
  if (HasAny(r.reason, std::string_view("/\\ \t\n", 5))) {
    return Fail(Errorf("exec confirm store: reason {} is not a bare word", textfmt::QuoteText(r.reason)));
  }
  if (auto st = CheckEffectWords(r.rule_ids, r.withheld); !st) return Fail(st.error());
  auto drops = DropValues(r.dropped);
  if (!drops) return Fail(drops.error());
  if (auto st = KindListed(kKindScriptRead); !st) return Fail(st.error());
  return RetryBusy([&]() -> Result<int64_t> {
    auto lease = db_->Acquire();
    if (!lease) return Fail(lease.error());
    Stmt s(lease->get(),
           "INSERT INTO exec_confirmations (finding_id, rule_id, session_uuid, hook_pid, hook_pid_version, created_at, "
           "window_until, expires_at, outcome, reason, kind, script_relpath, script_interpreter, script_sha256, "
           "script_dev, script_ino, script_mtime_ns, script_size, script_session_written, script_body_status, "
           "script_opaque, script_memo, script_rule_ids, script_line, script_applied, script_withheld, "
           "script_drop_parse_capped, script_drop_parse_failed, script_drop_parse_opaque, script_drop_body_dyn) "
           "VALUES (?, '', ?, ?, ?, ?, ?, ?, 'recorded', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    const std::string created = FormatTime(r.created_at);
    s.Bind(r.hook_anchor).Bind(r.session_uuid).BindInt(r.hook_pid).BindInt(r.hook_pid_version);
    s.Bind(created).Bind(created).Bind(FormatTime(r.expires_at)).Bind(r.reason).Bind(kKindScriptRead);
    s.Bind(r.rel_path).Bind(r.interpreter).Bind(r.sha256);
    s.BindInt(static_cast<int64_t>(r.dev)).BindInt(static_cast<int64_t>(r.ino)).BindInt(r.mtime_ns).BindInt(r.size);
    s.Bind(r.session_written).Bind(r.body_status).BindInt(r.opaque ? 1 : 0).BindInt(r.memo ? 1 : 0);
    s.Bind(JoinIds(r.rule_ids)).BindInt(r.line).BindInt(r.applied ? 1 : 0).Bind(r.withheld);
    for (int64_t v : *drops) s.BindInt(v);
    auto n = s.Run();
    if (!n) {
      if (sqlite::IsUniqueViolation(n.error())) return Fail(Error(ErrExecConfirmDuplicate));
      return Fail(n.error());
    }
    return sqlite3_last_insert_rowid(lease->get());
  });
}

Result<bool> ExecConfirmStore::UpdateScriptReadEffect(std::string_view hook_anchor, const ScriptReadEffect& e) {
  if (read_only_) return Fail(Error(kErrReadOnly));
  if (hook_anchor.empty()) return Fail(Error("exec confirm store: script read effect needs hook_anchor"));
  if (auto st = CheckEffectWords(e.rule_ids, e.withheld); !st) return Fail(st.error());
  auto drops = DropValues(e.dropped);
  if (!drops) return Fail(drops.error());
  return RetryBusy([&]() -> Result<bool> {
    auto lease = db_->Acquire();
    if (!lease) return Fail(lease.error());
    Stmt s(lease->get(),
           "UPDATE exec_confirmations SET script_rule_ids = ?, script_line = ?, script_applied = ?, script_withheld = "
           "?, script_drop_parse_capped = ?, script_drop_parse_failed = ?, script_drop_parse_opaque = ?, "
           "script_drop_body_dyn = ? WHERE finding_id = ? AND kind = ?");
    s.Bind(JoinIds(e.rule_ids)).BindInt(e.line).BindInt(e.applied ? 1 : 0).Bind(e.withheld);
    for (int64_t v : *drops) s.BindInt(v);
    s.Bind(hook_anchor).Bind(kKindScriptRead);
    auto n = s.Run();
    if (!n) return Fail(n.error());
    return *n > 0;
  });
}

Result<ScriptRead> ExecConfirmStore::GetScriptRead(int64_t id) {
  auto lease = db_->Acquire();
  if (!lease) return Fail(lease.error());
  Stmt s(lease->get(),
         "SELECT id, finding_id, session_uuid, hook_pid, hook_pid_version, created_at, expires_at, reason, kind, "
         "script_relpath, script_interpreter, script_sha256, script_dev, script_ino, script_mtime_ns, script_size, "
         "script_session_written, script_body_status, script_opaque, script_memo, script_rule_ids, script_line, "
         "script_applied, script_withheld, script_drop_parse_capped, script_drop_parse_failed, "
         "script_drop_parse_opaque, script_drop_body_dyn FROM exec_confirmations WHERE id = ?");
  s.BindInt(id);
  auto row = s.Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(Error(kErrNoRows));
  const std::string kind = s.Text(8);
  if (kind != kKindScriptRead) {
    return Fail(Errorf("row {} is kind {}, not {}", id, textfmt::QuoteText(kind), kKindScriptRead));
  }
  ScriptRead r;
  r.id = s.Int(0);
  r.hook_anchor = s.Text(1);
  r.session_uuid = s.Text(2);
  r.hook_pid = s.Int(3);
  r.hook_pid_version = s.Int(4);
  r.created_at = ParseTime(s.Text(5));
  r.expires_at = ParseTime(s.Text(6));
  r.reason = s.Text(7);
  r.rel_path = s.Text(9);
  r.interpreter = s.Text(10);
  r.sha256 = s.Text(11);
  r.dev = static_cast<uint64_t>(s.Int(12));
  r.ino = static_cast<uint64_t>(s.Int(13));
  r.mtime_ns = s.Int(14);
  r.size = s.Int(15);
  r.session_written = s.Text(16);
  r.body_status = s.Text(17);
  r.opaque = s.Int(18) == 1;
  r.memo = s.Int(19) == 1;
  r.rule_ids = SplitIds(s.Text(20));
  r.line = s.Int(21);
  r.applied = s.Int(22) == 1;
  r.withheld = s.Text(23);
  for (size_t i = 0; i < kDropClasses.size(); ++i) r.dropped[std::string(kDropClasses[i])] = s.Int(24 + static_cast<int>(i));
  return r;
}

Result<ExecConfirmation> ExecConfirmStore::Get(int64_t id) {
  auto lease = db_->Acquire();
  if (!lease) return Fail(lease.error());
  Stmt s(lease->get(), fmt::format("SELECT {} FROM exec_confirmations WHERE id = ?", kConfirmColumns));
  s.BindInt(id);
  auto row = s.Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(Error(kErrNoRows));
  return ExecConfirmation{.id = s.Int(0),
                          .finding_id = s.Text(1),
                          .rule_id = s.Text(2),
                          .pack_serial = s.Int(3),
                          .pack_digest = s.Text(4),
                          .session_uuid = s.Text(5),
                          .hook_pid = s.Int(6),
                          .hook_pid_version = s.Int(7),
                          .created_at = ParseTime(s.Text(8)),
                          .window_until = ParseTime(s.Text(9)),
                          .expires_at = ParseTime(s.Text(10)),
                          .outcome = s.Text(11),
                          .reason = s.Text(12),
                          .exec_pid = s.Int(13),
                          .exec_pid_version = s.Int(14),
                          .ancestry_depth = s.Int(15),
                          .argv_sha256 = s.Text(16),
                          .argv_masked = s.Text(17),
                          .via = s.Text(18),
                          .exec_signing_id = s.Text(19),
                          .exec_team_id = s.Text(20),
                          .exec_cdhash = s.Text(21),
                          .exec_platform_binary = s.Int(22) != 0};
}

namespace {

// The rows of one kind created at or after since, newest first (id breaks
// ties), limit + 1 asked so truncation shows. fold gets each of the first
// limit rows.
template <class Fold>
Result<bool> ReportRows(Pool& pool, std::string_view columns, std::string_view kind, Time since, int limit,
                        Fold fold) {
  if (limit <= 0) return Fail(Error("exec confirm store: limit must be positive"));
  auto lease = pool.Acquire();
  if (!lease) return Fail(lease.error());
  Stmt s(lease->get(), fmt::format("SELECT {} FROM exec_confirmations WHERE kind = ? AND stored_time_ns(created_at) "
                                   ">= ? ORDER BY stored_time_ns(created_at) DESC, id DESC LIMIT ?",
                                   columns));
  s.Bind(kind).BindInt(sqlite::TimeNs(since)).BindInt(static_cast<int64_t>(limit) + 1);
  int seen = 0;
  for (;;) {
    auto r = s.Step();
    if (!r) return Fail(r.error());
    if (!*r) return false;
    if (seen == limit) return true;
    ++seen;
    fold(s);
  }
}

}  // namespace

Result<Report<std::map<std::string, ExecConfirmCount>>> ExecConfirmStore::Counts(Time since, int limit) {
  std::map<std::string, ExecConfirmCount> out;
  auto t = ReportRows(*db_, "rule_id, outcome, via", kKindExecConfirm, since, limit, [&](const Stmt& s) {
    ExecConfirmCount& c = out[s.Text(0)];
    const std::string outcome = s.Text(1);
    if (outcome == "exec-confirmed") {
      ++c.confirmed;
    } else if (outcome == "exec-cleared") {
      ++c.cleared;
    } else if (outcome == "unconfirmed") {
      ++c.unconfirmed;
    } else {
      ++c.pending;
    }
    if (s.Text(2) == "identity") ++c.identity_match;
  });
  if (!t) return Fail(t.error());
  return Report<std::map<std::string, ExecConfirmCount>>{std::move(out), *t};
}

Result<Report<std::vector<ExecIdentitySighting>>> ExecConfirmStore::IdentitySightings(Time since, int limit) {
  std::vector<ExecIdentitySighting> out;
  auto t = ReportRows(*db_, "rule_id, via, exec_signing_id, exec_team_id, exec_cdhash, exec_platform_binary",
                      kKindIdentitySighting, since, limit, [&](const Stmt& s) {
                        ExecIdentitySighting k{.rule_id = s.Text(0),
                                               .via = s.Text(1),
                                               .signing_id = s.Text(2),
                                               .team_id = s.Text(3),
                                               .cdhash = s.Text(4),
                                               .platform_binary = s.Int(5) != 0};
                        for (auto& e : out) {
                          if (e.rule_id == k.rule_id && e.via == k.via && e.signing_id == k.signing_id &&
                              e.team_id == k.team_id && e.cdhash == k.cdhash &&
                              e.platform_binary == k.platform_binary) {
                            ++e.count;
                            return;
                          }
                        }
                        k.count = 1;
                        out.push_back(std::move(k));
                      });
  if (!t) return Fail(t.error());
  return Report<std::vector<ExecIdentitySighting>>{std::move(out), *t};
}

Result<Report<ScriptReadCount>> ExecConfirmStore::ScriptReadCounts(Time since, int limit) {
  if (limit <= 0) return Fail(Error("exec confirm store: limit must be positive"));
  ScriptReadCount c;
  for (std::string_view cls : kDropClasses) c.by_body_drop[std::string(cls)] = 0;
  std::string columns =
      "reason, script_memo, script_rule_ids, script_applied, script_withheld, script_session_written";
  {
    auto lease = db_->Acquire();
    if (!lease) return Fail(lease.error());
    auto cols = TableColumns(lease->get());
    if (!cols) return Fail(cols.error());
    for (std::string_view col : kDropColumns) {
      if (cols->contains(std::string(col))) {
        columns += fmt::format(", {}", col);
      } else {
        columns += ", 0";
        c.body_drop_unavailable = true;
      }
    }
  }
  auto t = ReportRows(*db_, columns, kKindScriptRead, since, limit, [&](const Stmt& s) {
    ++c.rows;
    ++c.by_reason[s.Text(0)];
    if (s.Int(1) == 1) ++c.memo_hits;
    const std::vector<std::string> rules = SplitIds(s.Text(2));
    const bool applied = s.Int(3) == 1;
    const std::string withheld = s.Text(4);
    const std::string written = s.Text(5);
    if (written.empty()) {
      ++c.session_written_unresolved;
    } else {
      ++c.by_session_written[written];
    }
    if (!rules.empty()) ++c.body_hits;
    if (applied) ++c.applied;
    if (!withheld.empty()) ++c.by_withheld[withheld];
    for (const std::string& id : rules) {
      ScriptReadRuleCount& rc = c.by_rule[id];
      ++rc.hits;
      if (applied) ++rc.applied;
    }
    for (size_t i = 0; i < kDropClasses.size(); ++i) {
      c.by_body_drop[std::string(kDropClasses[i])] += s.Int(6 + static_cast<int>(i));
    }
  });
  if (!t) return Fail(t.error());
  return Report<ScriptReadCount>{std::move(c), *t};
}

Result<int64_t> ExecConfirmStore::RowCount() {
  auto lease = db_->Acquire();
  if (!lease) return Fail(lease.error());
  Stmt s(lease->get(), "SELECT COUNT(*) FROM exec_confirmations");
  auto r = s.Step();
  if (!r) return Fail(r.error());
  return s.Int(0);
}

Result<int64_t> ExecConfirmStore::RowCountOfKind(std::string_view kind) {
  auto lease = db_->Acquire();
  if (!lease) return Fail(lease.error());
  Stmt s(lease->get(), "SELECT COUNT(*) FROM exec_confirmations WHERE kind = ?");
  s.Bind(kind);
  auto r = s.Step();
  if (!r) return Fail(r.error());
  return s.Int(0);
}

void WriteJSON(json::Writer& w, const ExecConfirmCount& c) {
  w.BeginObject();
  w.IntField("exec_confirmed", c.confirmed);
  w.IntField("exec_cleared", c.cleared);
  w.IntField("unconfirmed", c.unconfirmed);
  w.IntField("pending", c.pending);
  w.IntField("identity_match", c.identity_match);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const ExecIdentitySighting& s) {
  w.BeginObject();
  w.StringField("rule_id", s.rule_id);
  w.StringField("via", s.via);
  w.StringField("signing_id", s.signing_id, json::Omit::kEmpty);
  w.StringField("team_id", s.team_id, json::Omit::kEmpty);
  w.StringField("cdhash", s.cdhash, json::Omit::kEmpty);
  w.BoolField("platform_binary", s.platform_binary, json::Omit::kEmpty);
  w.IntField("count", s.count);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const ScriptReadCount& c) {
  auto counts = [&](std::string_view key, const std::map<std::string, int64_t>& m) {
    w.Key(key);
    w.BeginObject();
    for (const auto& [k, v] : m) w.IntField(k, v);
    w.EndObject();
  };
  w.BeginObject();
  w.IntField("rows", c.rows);
  counts("by_reason", c.by_reason);
  w.IntField("memo_hits", c.memo_hits);
  counts("by_session_written", c.by_session_written);
  w.IntField("session_written_unresolved", c.session_written_unresolved);
  w.IntField("body_hits", c.body_hits);
  w.IntField("applied", c.applied);
  counts("by_withheld", c.by_withheld);
  w.Key("by_rule");
  w.BeginObject();
  for (const auto& [k, v] : c.by_rule) {
    w.Key(k);
    w.BeginObject();
    w.IntField("script_file_hits", v.hits);
    w.IntField("applied", v.applied);
    w.EndObject();
  }
  w.EndObject();
  counts("by_body_drop", c.by_body_drop);
  w.BoolField("body_drop_unavailable", c.body_drop_unavailable);
  w.EndObject();
}

}  // namespace tovra::execconfirm
