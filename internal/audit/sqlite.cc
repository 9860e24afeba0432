#include "internal/audit/sqlite.h"

#include <climits>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "internal/paths/filepath.h"
#include "internal/safeopen/safeopen.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::audit {
namespace {

const char* CodeName(int rc) {
  switch (rc & 0xff) {
    case SQLITE_ERROR: return "SQLITE_ERROR";
    case SQLITE_INTERNAL: return "SQLITE_INTERNAL";
    case SQLITE_PERM: return "SQLITE_PERM";
    case SQLITE_ABORT: return "SQLITE_ABORT";
    case SQLITE_BUSY: return "SQLITE_BUSY";
    case SQLITE_LOCKED: return "SQLITE_LOCKED";
    case SQLITE_NOMEM: return "SQLITE_NOMEM";
    case SQLITE_READONLY: return "SQLITE_READONLY";
    case SQLITE_INTERRUPT: return "SQLITE_INTERRUPT";
    case SQLITE_IOERR: return "SQLITE_IOERR";
    case SQLITE_CORRUPT: return "SQLITE_CORRUPT";
    case SQLITE_NOTFOUND: return "SQLITE_NOTFOUND";
    case SQLITE_FULL: return "SQLITE_FULL";
    case SQLITE_CANTOPEN: return "SQLITE_CANTOPEN";
    case SQLITE_PROTOCOL: return "SQLITE_PROTOCOL";
    case SQLITE_SCHEMA: return "SQLITE_SCHEMA";
    case SQLITE_TOOBIG: return "SQLITE_TOOBIG";
    case SQLITE_CONSTRAINT: return "SQLITE_CONSTRAINT";
    case SQLITE_MISMATCH: return "SQLITE_MISMATCH";
    case SQLITE_MISUSE: return "SQLITE_MISUSE";
    case SQLITE_RANGE: return "SQLITE_RANGE";
    case SQLITE_NOTADB: return "SQLITE_NOTADB";
    default: return "SQLITE_UNKNOWN";
  }
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

void StoredTimeNsFn(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 1 || sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const int n = sqlite3_value_bytes(argv[0]);
  auto ns = ParsedTimeNs(std::string_view(p, static_cast<size_t>(n)));
  if (!ns) {
    sqlite3_result_null(ctx);
  } else {
    sqlite3_result_int64(ctx, *ns);
  }
}

int ProgressCheck(void* arg) {
  auto* ctx = static_cast<task::Context*>(arg);
  return ctx->Done() ? 1 : 0;
}

}  // namespace

Error SqliteError(sqlite3* db, int rc) {
  const int ext = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  const int code = (ext & 0xff) == (rc & 0xff) ? ext : rc;
  std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error(fmt::format("{} ({})", msg, CodeName(code)))
      .WithDetail(std::make_shared<SqliteCode>(code & 0xff, code));
}

Error SqliteError(sqlite3* db) { return SqliteError(db, db != nullptr ? sqlite3_errcode(db) : SQLITE_ERROR); }

const SqliteCode* SqliteCodeOf(const Error& err) { return As<SqliteCode>(err); }

bool IsBusyError(const Error& err) {
  if (const SqliteCode* c = SqliteCodeOf(err); c != nullptr && (c->primary == SQLITE_BUSY || c->primary == SQLITE_LOCKED)) {
    return true;
  }
  const std::string& t = err.Text();
  return Contains(t, "SQLITE_BUSY") || Contains(t, "database is locked") || Contains(t, "database table is locked");
}

bool IsCorruptionError(const Error& err) {
  if (const SqliteCode* c = SqliteCodeOf(err);
      c != nullptr && (c->primary == SQLITE_CORRUPT || c->primary == SQLITE_NOTADB)) {
    return true;
  }
  const std::string& t = err.Text();
  for (std::string_view s : {"malformed", "btreeInitPage", "integrity check", "SQLITE_CORRUPT", "SQLITE_NOTADB",
                             "file is not a database", "database disk image"}) {
    if (Contains(t, s)) return true;
  }
  return false;
}

bool IsUniqueViolation(const Error& err) {
  const SqliteCode* c = SqliteCodeOf(err);
  return c != nullptr && (c->extended == SQLITE_CONSTRAINT_UNIQUE || c->extended == SQLITE_CONSTRAINT_PRIMARYKEY);
}

std::optional<int64_t> ParsedTimeNs(std::string_view text) {
  auto t = textfmt::ParseRFC3339Unix(text);
  if (!t) return std::nullopt;
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (t->seconds > kMaxSec) return std::numeric_limits<int64_t>::max();
  if (t->seconds < -kMaxSec) return std::numeric_limits<int64_t>::min();
  return t->seconds * 1000000000 + t->nanos;
}

int64_t TimeNs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Status Exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
  if (msg != nullptr) sqlite3_free(msg);
  if (rc != SQLITE_OK) return Fail(SqliteError(db, rc));
  return {};
}

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) error_ = SqliteError(db, rc);
}

Stmt::~Stmt() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Stmt& Stmt::Bind(std::string_view text) {
  if (error_) return *this;
  const int rc = sqlite3_bind_text64(stmt_, next_++, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) error_ = SqliteError(db_, rc);
  return *this;
}

Stmt& Stmt::Bind(const std::optional<std::string>& text) { return text ? Bind(std::string_view(*text)) : BindNull(); }

Stmt& Stmt::BindNoCopy(std::string_view text) {
  if (error_) return *this;
  const int rc = sqlite3_bind_text64(stmt_, next_++, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) error_ = SqliteError(db_, rc);
  return *this;
}

Stmt& Stmt::BindNoCopy(const std::optional<std::string>& text) {
  return text ? BindNoCopy(std::string_view(*text)) : BindNull();
}

Stmt& Stmt::BindInt(int64_t v) {
  if (error_) return *this;
  const int rc = sqlite3_bind_int64(stmt_, next_++, v);
  if (rc != SQLITE_OK) error_ = SqliteError(db_, rc);
  return *this;
}

Stmt& Stmt::BindInt(const std::optional<int64_t>& v) { return v ? BindInt(*v) : BindNull(); }

Stmt& Stmt::BindDouble(double v) {
  if (error_) return *this;
  const int rc = sqlite3_bind_double(stmt_, next_++, v);
  if (rc != SQLITE_OK) error_ = SqliteError(db_, rc);
  return *this;
}

Stmt& Stmt::BindDouble(const std::optional<double>& v) { return v ? BindDouble(*v) : BindNull(); }

Stmt& Stmt::BindNull() {
  if (error_) return *this;
  const int rc = sqlite3_bind_null(stmt_, next_++);
  if (rc != SQLITE_OK) error_ = SqliteError(db_, rc);
  return *this;
}

Result<bool> Stmt::Step() {
  if (error_) return Fail(*error_);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(SqliteError(db_, rc));
}

Result<int64_t> Stmt::Run() {
  auto r = Step();
  if (!r) return Fail(r.error());
  return static_cast<int64_t>(sqlite3_changes64(db_));
}

void Stmt::Reset() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  next_ = 1;
  // A failed bind belongs to the run it was made for; the prepared statement
  // itself is still good.
  error_.reset();
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Stmt::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

std::optional<int64_t> Stmt::OptInt(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int(col);
}

double Stmt::Double(int col) const { return sqlite3_column_double(stmt_, col); }

std::optional<double> Stmt::OptDouble(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Double(col);
}

Pool::Lease& Pool::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    if (pool_ != nullptr) pool_->Return(db_);
    pool_ = o.pool_;
    db_ = o.db_;
    o.pool_ = nullptr;
    o.db_ = nullptr;
  }
  return *this;
}

Pool::Lease::~Lease() {
  if (pool_ != nullptr) pool_->Return(db_);
}

Result<std::unique_ptr<Pool>> Pool::Open(std::string path, PoolOptions opts) {
  if (opts.max_connections < 1) opts.max_connections = 1;
  std::unique_ptr<Pool> pool(new Pool(std::move(path), std::move(opts)));
  auto first = pool->Connect();
  if (!first) return Fail(first.error());
  pool->idle_.push_back(*first);
  pool->open_ = 1;
  return pool;
}

Pool::~Pool() { (void)Close(); }

Result<sqlite3*> Pool::Connect() {
  const int flags = (opts_.read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) |
                    SQLITE_OPEN_NOMUTEX;
  auto opened = OpenConnection(path_, flags);
  if (!opened) return Fail(opened.error());
  sqlite3* db = *opened;
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, opts_.busy_timeout_ms);
  sqlite3_create_function_v2(db, "stored_time_ns", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, StoredTimeNsFn,
                             nullptr, nullptr, nullptr);
  for (const std::string& p : opts_.connection_pragmas) {
    if (auto st = Exec(db, p.c_str()); !st && opts_.on_pragma_error) opts_.on_pragma_error(p, st.error());
  }
  return db;
}

Result<Pool::Lease> Pool::Acquire() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return Fail(Error("sql: database is closed"));
    if (!idle_.empty()) {
      sqlite3* db = idle_.back();
      idle_.pop_back();
      ++leased_;
      return Lease(this, db);
    }
    if (open_ < opts_.max_connections) {
      ++open_;
      ++leased_;
      lock.unlock();
      auto db = Connect();
      lock.lock();
      if (!db) {
        --open_;
        --leased_;
        cv_.notify_all();
        return Fail(db.error());
      }
      return Lease(this, *db);
    }
    cv_.wait(lock);
  }
}

void Pool::Return(sqlite3* db) {
  std::lock_guard lock(mu_);
  --leased_;
  if (closed_) {
    sqlite3_close_v2(db);
    --open_;
  } else {
    idle_.push_back(db);
  }
  cv_.notify_all();
}

Status Pool::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  std::optional<Error> first;
  for (sqlite3* db : idle_) {
    const int rc = sqlite3_close(db);
    if (rc != SQLITE_OK) {
      if (!first) first = SqliteError(db, rc);
      sqlite3_close_v2(db);
    }
    --open_;
  }
  idle_.clear();
  cv_.wait(lock, [&] { return leased_ == 0; });
  cv_.notify_all();
  if (first) return Fail(*first);
  return {};
}

InterruptOnDone::InterruptOnDone(sqlite3* db, const task::Context& ctx) : db_(db), ctx_(ctx) {
  sqlite3_progress_handler(db_, 1000, ProgressCheck, &ctx_);
}

InterruptOnDone::~InterruptOnDone() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }

std::string RealDBPath(std::string_view path) {
  const std::string p = paths::Clean(path);
  char buf[PATH_MAX];
  if (::realpath(paths::Dir(p).c_str(), buf) != nullptr) return paths::Join({std::string(buf), paths::Base(p)});
  return p;
}

Status CheckStoreFiles(std::string_view path) {
  const std::string p(path);
  for (const std::string& name : {p, p + "-wal", p + "-shm", p + "-journal"}) {
    if (auto st = safeopen::CheckRegularOrMissing(name); !st) return st;
  }
  return {};
}

Result<sqlite3*> OpenConnection(std::string_view path_in, int flags) {
  // An in-memory database has no file to check.
  const bool memory = path_in == ":memory:";
  const std::string path = memory ? std::string(path_in) : RealDBPath(path_in);
  if (!memory) {
    if (auto st = CheckStoreFiles(path); !st) return Fail(st.error());
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    Error err = SqliteError(db, rc);
    sqlite3_close_v2(db);
    return Fail(err);
  }
  return db;
}

}  // namespace tovra::audit
