#include "internal/audit/db.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <map>

#include <fmt/format.h>

#include "internal/audit/schema.h"
#include "internal/filemode/filemode.h"
#include "internal/json/writer.h"
#include "internal/log/log.h"
#include "internal/paths/filepath.h"
#include "internal/safeopen/safeopen.h"
#include "internal/safewrite/safewrite.h"
#include "internal/sqlite/error.h"
#include "internal/sqlite/interrupt.h"
#include "internal/sqlite/open.h"
#include "internal/sqlite/pool.h"
#include "internal/sqlite/stmt.h"
#include "internal/sqlite/writers.h"
#include "internal/textfmt/duration.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::audit {
namespace {

// One descriptor per database file in this process for the advisory hold.
// Closing any descriptor of a file drops every POSIX lock the process holds on
// it, SQLite's own included: another process's connection could then take the
// file for itself, checkpoint and remove the write-ahead log and its index
// under ours. So the holds on one file share one descriptor, closed only when
// the last holder lets go, after its connections are closed.
class LockHandles {
 public:
  static LockHandles& Process() {
    static LockHandles* handles = new LockHandles;
    return *handles;
  }
  // The shared descriptor of path, opened with flags when this process holds
  // none; -1 when it cannot be opened (errno tells why).
  int Acquire(const std::string& path, int flags) {
    std::lock_guard lock(mu_);
    if (auto it = by_path_.find(path); it != by_path_.end()) {
      ++it->second.holders;
      return it->second.fd;
    }
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) by_path_[path] = Handle{fd, 1};
    return fd;
  }
  void Release(const std::string& path, int fd) {
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    auto it = by_path_.find(path);
    if (it == by_path_.end() || it->second.fd != fd) return;
    if (--it->second.holders == 0) {
      ::close(fd);
      by_path_.erase(it);
    }
  }
  // The shared descriptor of path, or -1 when this process holds none.
  int Find(const std::string& path) {
    std::lock_guard lock(mu_);
    auto it = by_path_.find(path);
    return it == by_path_.end() ? -1 : it->second.fd;
  }

 private:
  struct Handle {
    int fd = -1;
    int holders = 0;
  };
  std::mutex mu_;
  std::map<std::string, Handle> by_path_;
};

constexpr int kBusyTimeoutMs = 15000;
constexpr int64_t kMarkerCap = 65536;
constexpr std::string_view kMarkerSuffix = ".corrupt-pending";

constexpr int kWalAutoCheckpointPages = 2000;

std::vector<std::string> TuningPragmas() {
  return {"PRAGMA synchronous = NORMAL", "PRAGMA cache_size = -65536", "PRAGMA mmap_size = 268435456",
          fmt::format("PRAGMA wal_autocheckpoint = {}", kWalAutoCheckpointPages), "PRAGMA temp_store = MEMORY"};
}

int64_t FileSize(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

std::string NowRFC3339() { return textfmt::FormatRFC3339(std::chrono::system_clock::now()); }

std::string QuarantineStamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// rename(2) that never replaces an existing file.
int RenameNoReplace(const std::string& from, const std::string& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

// Renames path to a free name <path>.<tag>-<stamp>[-N]; the target's name or
// the rename's errno.
std::pair<std::string, int> RenameAsideFreeName(const std::string& path, std::string_view tag) {
  const std::string base = fmt::format("{}.{}-{}", path, tag, QuarantineStamp());
  std::string target = base;
  int rc = 0;
  for (int i = 2;; ++i) {
    rc = RenameNoReplace(path, target);
    if (rc != EEXIST || i > 1000) break;
    target = fmt::format("{}-{}", base, i);
  }
  return {target, rc};
}

// The marker's reason (first line, trimmed), or nullopt when there is none
// that can be read as a regular file.
std::optional<std::string> PendingCorruptMarker(const std::string& path) {
  auto text = safeopen::ReadFileNoFollow(path + std::string(kMarkerSuffix), kMarkerCap);
  if (!text) return std::nullopt;
  std::string_view first(*text);
  if (auto nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
  while (!first.empty() && std::isspace(static_cast<unsigned char>(first.front()))) first.remove_prefix(1);
  while (!first.empty() && std::isspace(static_cast<unsigned char>(first.back()))) first.remove_suffix(1);
  return std::string(first);
}

// Whether another process holds the file open through a DB (its shared lock).
// A file we cannot open to test is treated as held.
bool HeldByAnotherProcess(const std::string& path, int own_fd) {
  int fd = own_fd >= 0 ? own_fd : LockHandles::Process().Find(path);
  const bool shared = fd >= 0;
  bool close_fd = false;
  if (fd < 0) {
    // No connection of this process has the file open, so a descriptor of
    // our own can come and go without dropping anyone's locks.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno != ENOENT;
    close_fd = true;
  }
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  if (!held && shared) (void)::flock(fd, LOCK_SH);  // back to our shared hold
  if (close_fd) ::close(fd);
  return held;
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Moves a damaged file aside as <path>.corrupt-<stamp> (with "-2", "-3", ...
// when that name is taken), its companions after it. Only regular files are
// moved: a link at the path is refused, so the move never reaches past the
// data folder to whatever the link names.
Status QuarantineCorrupt(const std::string& path, const Error& cause, int own_fd) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    (void)::unlink((path + std::string(kMarkerSuffix)).c_str());
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(Errorf("quarantine corrupt audit db: {} is not a regular file ({}), not moving it (original error: {})",
                       path, S_ISLNK(st.st_mode) ? "a symbolic link" : safeopen::FileTypeString(st.st_mode), cause));
  }
  if (HeldByAnotherProcess(path, own_fd)) {
    return Fail(Errorf("quarantine corrupt audit db: {} is open in another process, not moving it (original error: {})",
                       path, cause));
  }
  const auto [target, rc] = RenameAsideFreeName(path, "corrupt");
  if (rc != 0) {
    return Fail(WrapAs(Error::FromErrno(rc, fmt::format("rename {} {}", path, target)),
                       fmt::format("quarantine corrupt audit db: rename {} {}: {} (original error: {})", path, target,
                                   std::strerror(rc), cause)));
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    if (IsRegularFile(path + suffix)) (void)RenameNoReplace(path + suffix, target + suffix);
  }
  (void)::unlink((path + std::string(kMarkerSuffix)).c_str());
  log::Warn(
      "audit: quarantined corrupt database as {} ({}); starting a fresh one. Recover with: sqlite3 {} '.recover' | "
      "sqlite3 <new>",
      target, cause, target);
  return {};
}

// Copies what it can of the log into the database without waiting for
// readers or writers; a failure is logged and left to the next one.
Status PassiveCheckpoint(sqlite::Pool& pool) {
  auto lease = pool.Acquire();
  if (!lease) return Fail(lease.error());
  sqlite::Stmt s(lease->get(), "PRAGMA wal_checkpoint(PASSIVE)");
  if (auto r = s.Step(); !r) {
    log::Warn("audit: checkpoint failed: {}", r.error());
    return Fail(r.error());
  }
  return {};
}

Status QuickIntegrityCheck(sqlite::Pool& pool, const task::Context& ctx) {
  auto lease = pool.Acquire();
  if (!lease) return Fail(lease.error());
  sqlite::InterruptOnDone guard(lease->get(), ctx);
  sqlite::Stmt s(lease->get(), "PRAGMA quick_check(1)");
  auto row = s.Step();
  if (!row) return Fail(row.error());
  if (ctx.Done()) return Fail(*ctx.Err());
  const std::string verdict = *row ? s.Text(0) : "";
  if (verdict != "ok") return Fail(Errorf("audit db integrity check: {}", verdict));
  return {};
}

}  // namespace

// The steps of opening one file for writing.
struct OpenSteps {
  static Result<std::shared_ptr<DB>> OpenOnce(const std::string& path, int lock_fd) {
    sqlite::PoolOptions opts;
    opts.busy_timeout_ms = kBusyTimeoutMs;
    opts.connection_pragmas = TuningPragmas();
    opts.on_pragma_error = [](const std::string& p, const Error& e) {
      log::Warn("audit: {} failed: {}", textfmt::QuoteText(p), e);
    };
    auto pool = sqlite::Pool::Open(path, std::move(opts));
    if (!pool) return Fail(Wrap(pool.error(), "open audit db"));
    {
      auto lease = (*pool)->Acquire();
      if (!lease) return Fail(Wrap(lease.error(), "open audit db"));
      if (auto mode = sqlite::SetWAL(lease->get()); !mode) {
        lease = sqlite::Pool::Lease();
        (void)(*pool)->Close();
        return Fail(Wrap(mode.error(), "set WAL mode"));
      }
      if (auto st = ApplySchema(lease->get()); !st) {
        lease = sqlite::Pool::Lease();
        (void)(*pool)->Close();
        return Fail(st.error());
      }
    }
    filemode::SecureSQLite(path);
    std::shared_ptr<DB> db(new DB());
    db->path_ = path;
    db->lock_fd_ = lock_fd;
    db->lock_path_ = path;
    db->pool_ = std::move(*pool);
    db->recent_ = std::make_unique<RecentRing>();
    DB* raw = db.get();
    db->batch_ = std::make_unique<Batcher>(
        *db->pool_, [raw](Entry row, std::string_view prev) { return raw->signer_.SignEntry(std::move(row), prev); },
        [raw](std::vector<Entry>& rows) {
          for (Entry& e : rows) raw->recent_->Add(std::move(e));
        },
        // The writer's commits leave the checkpoint to the checkpoint task, at
        // the same log size.
        Batcher::Options{.on_wal_full = [raw] { raw->RequestCheckpoint(); },
                         .wal_checkpoint_pages = kWalAutoCheckpointPages});
    db->WarmRecent();
    db->StartCheckpointLoop();
    return db;
  }

  // Opens a lock handle on the file (creating it empty when missing) and takes
  // a shared hold, so other processes can tell the file is in use.
  static int LockFile(const std::string& path) {
    const int fd = LockHandles::Process().Acquire(path, O_RDWR | O_CREAT);
    if (fd < 0) return -1;
    for (int i = 0; i < 50; ++i) {
      if (::flock(fd, LOCK_SH | LOCK_NB) == 0) return fd;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    log::Warn("audit: could not take the shared lock on {}; opening without it", path);
    return fd;
  }

  static Status Quarantine(const std::string& path, const Error& cause, int& lock_fd) {
    auto st = QuarantineCorrupt(path, cause, lock_fd);
    LockHandles::Process().Release(path, lock_fd);
    lock_fd = -1;
    return st;
  }

  static Result<std::shared_ptr<DB>> OpenFile(const std::string& path) {
    if (auto reason = PendingCorruptMarker(path)) {
      Error cause = Errorf("marked corrupt by a previous run's background check: {}", *reason);
      int none = -1;
      if (auto st = Quarantine(path, cause, none); !st) return Fail(st.error());
    }
    // Before the lock handle creates the file: a link or special file at any
    // of the store's names stops the open here.
    if (auto st = sqlite::CheckStoreFiles(path); !st) return Fail(Wrap(st.error(), "open audit db"));
    int lock_fd = LockFile(path);
    auto db = OpenOnce(path, lock_fd);
    if (!db) {
      if (!sqlite::IsCorruption(db.error())) {
        LockHandles::Process().Release(path, lock_fd);
        return Fail(db.error());
      }
      if (auto st = Quarantine(path, db.error(), lock_fd); !st) return Fail(st.error());
      lock_fd = LockFile(path);
      db = OpenOnce(path, lock_fd);
      if (!db) {
        LockHandles::Process().Release(path, lock_fd);
        return Fail(db.error());
      }
    }
    const int64_t size = FileSize(path);
    if (size > kSyncCheckBoundBytes) {
      (*db)->StartBackgroundCheck(size);
      return db;
    }
    const auto start = std::chrono::steady_clock::now();
    auto check = QuickIntegrityCheck((*db)->pool(), task::Background());
    if (check) {
      (*db)->SetIntegrity([&](audit::IntegrityStatus& s) {
        s = audit::IntegrityStatus{.state = "ok",
                                   .mode = "sync",
                                   .size_bytes = size,
                                   .duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::steady_clock::now() - start)
                                                      .count(),
                                   .checked_at = NowRFC3339(),
                                   .wal_bytes = FileSize(path + "-wal")};
      });
      return db;
    }
    const Error first = check.error();
    (*db)->lock_fd_ = -1;  // kept for the quarantine below
    (void)(*db)->CloseNow();
    if (!sqlite::IsCorruption(first)) {
      LockHandles::Process().Release(path, lock_fd);
      return Fail(first);
    }
    if (auto st = Quarantine(path, first, lock_fd); !st) return Fail(st.error());
    lock_fd = LockFile(path);
    auto fresh = OpenOnce(path, lock_fd);
    if (!fresh) {
      LockHandles::Process().Release(path, lock_fd);
      return Fail(fresh.error());
    }
    if (auto again = QuickIntegrityCheck((*fresh)->pool(), task::Background()); !again) {
      (void)(*fresh)->CloseNow();
      return Fail(Wrap(again.error(), "fresh audit db failed its integrity check"));
    }
    (*fresh)->SetIntegrity([&](audit::IntegrityStatus& s) {
      s = audit::IntegrityStatus{
          .state = "ok",
          .mode = "sync",
          .size_bytes = FileSize(path),
          .duration_ms =
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
          .checked_at = NowRFC3339(),
          .detail = "previous file quarantined: " + first.Text(),
          .wal_bytes = FileSize(path + "-wal")};
    });
    return fresh;
  }
};

DB::~DB() { (void)CloseNow(); }

std::string DBPath(std::string_view data_dir) { return paths::Join({data_dir, kDBFileName}); }

Result<std::shared_ptr<DB>> OpenDB(std::string_view data_dir) {
  if (auto st = filemode::EnsureDataDir(data_dir); !st) return Fail(st.error());
  return Open(DBPath(data_dir));
}

namespace {

// What an entry at path is when the store refuses to open it; empty when it
// is absent or a regular file of this process's user.
Result<std::string> RefusedEntry(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return Fail(Error::FromErrno(errno, "lstat " + path));
  }
  if (S_ISLNK(st.st_mode)) return std::string("a symbolic link");
  if (S_ISDIR(st.st_mode)) return std::string("a directory");
  if (S_ISFIFO(st.st_mode)) return std::string("a named pipe");
  if (S_ISSOCK(st.st_mode)) return std::string("a socket");
  if (!S_ISREG(st.st_mode)) return std::string("a device or other special file");
  if (st.st_uid != ::geteuid()) return fmt::format("a file owned by uid {}", st.st_uid);
  return std::string();
}

// Renames the refused entry at path aside; rename(2) moves the entry itself,
// so a link is renamed, never what it names.
Result<std::string> MoveAside(const std::string& path, const std::string& what) {
  const auto [target, rc] = RenameAsideFreeName(path, "refused");
  if (rc != 0) {
    return Fail(WrapAs(Error::FromErrno(rc, fmt::format("rename {} {}", path, target)),
                       fmt::format("{} is {}, and moving it aside failed: rename {} {}: {}", path, what, path, target,
                                   std::strerror(rc))));
  }
  return target;
}

}  // namespace

Result<std::optional<std::string>> MoveRefusedEntryAside(std::string_view data_dir) {
  const std::string path = DBPath(data_dir);
  auto what = RefusedEntry(path);
  if (!what) return Fail(what.error());
  if (!what->empty()) {
    auto target = MoveAside(path, *what);
    if (!target) return Fail(target.error());
    // The companions of the refused entry belong to it, whatever they are.
    for (const char* suffix : {"-wal", "-shm"}) {
      struct stat c {};
      if (::lstat((path + suffix).c_str(), &c) == 0) (void)RenameNoReplace(path + suffix, *target + suffix);
    }
    log::Warn("audit: {} was {}, which the audit store refuses; moved it aside as {} and starting a fresh store", path,
              *what, *target);
    return std::optional<std::string>(*target);
  }
  // A store that may be opened, with a companion that may not: the companion
  // alone goes aside (what it names was never this store's).
  std::optional<std::string> moved;
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string companion = path + suffix;
    auto c = RefusedEntry(companion);
    if (!c) return Fail(c.error());
    if (c->empty()) continue;
    auto target = MoveAside(companion, *c);
    if (!target) return Fail(target.error());
    log::Warn("audit: {} was {}, which the audit store refuses; moved it aside as {}", companion, *c, *target);
    if (!moved) moved = *target;
  }
  return moved;
}

Result<std::shared_ptr<DB>> Open(std::string_view path) {
  return sqlite::Writers::Process().Open<DB>(path, [](const std::string& real) { return OpenSteps::OpenFile(real); });
}

Result<std::shared_ptr<DB>> OpenReadOnly(std::string_view path_in) {
  const std::string path(path_in);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(WrapAs(Error::FromErrno(errno, "stat " + path),
                       fmt::format("audit db not found at {}: stat {}: {}", path, path, std::strerror(errno))));
  }
  sqlite::PoolOptions opts;
  opts.read_only = true;
  opts.busy_timeout_ms = kBusyTimeoutMs;
  auto pool = sqlite::Pool::Open(path, std::move(opts));
  if (!pool) return Fail(Wrap(pool.error(), "open audit db read-only"));
  {
    auto lease = (*pool)->Acquire();
    if (!lease) return Fail(Wrap(lease.error(), "open audit db read-only"));
    sqlite::Stmt ping(lease->get(), "SELECT 1 FROM sqlite_master LIMIT 1");
    if (auto r = ping.Step(); !r) {
      Error err = Wrap(r.error(), "open audit db read-only");
      lease = sqlite::Pool::Lease();
      (void)(*pool)->Close();
      return Fail(err);
    }
  }
  std::shared_ptr<DB> db(new DB());
  db->read_only_ = true;
  db->pool_ = std::move(*pool);
  // A shared hold tells a daemon starting meanwhile not to move the file aside.
  // The descriptor is kept even without the hold: closing it now would drop
  // the locks of the connections just opened.
  db->lock_path_ = path;
  db->lock_fd_ = LockHandles::Process().Acquire(path, O_RDONLY | O_NONBLOCK);
  if (db->lock_fd_ >= 0) (void)::flock(db->lock_fd_, LOCK_SH | LOCK_NB);
  return db;
}

Status DB::Close() {
  if (read_only_) {
    if (open_count_.closed()) return {};
    return CloseNow();
  }
  return sqlite::Writers::Process().Close(path_, *this, [this] { return CloseNow(); });
}

Status DB::CloseNow() {
  if (!open_count_.MarkClosed()) return {};
  {
    std::lock_guard lock(integrity_mu_);
    if (check_started_) check_ctx_.Cancel();
  }
  std::vector<std::function<void()>> steps;
  {
    std::lock_guard lock(attach_mu_);
    steps.swap(close_steps_);
  }
  for (auto& step : steps) step();
  if (batch_) batch_->Close();
  {
    std::lock_guard lock(stop_mu_);
    stop_checkpoint_ = true;
  }
  stop_cv_.notify_all();
  if (checkpoint_task_.joinable()) checkpoint_task_.join();
  if (check_task_.joinable()) check_task_.join();
  if (!read_only_) (void)Checkpoint();
  Status st = pool_ ? pool_->Close() : Status{};
  LockHandles::Process().Release(lock_path_, lock_fd_);
  lock_fd_ = -1;
  return st;
}

Status DB::Checkpoint() {
  auto lease = pool_->Acquire();
  if (!lease) return Fail(lease.error());
  sqlite::Stmt s(lease->get(), "PRAGMA wal_checkpoint(TRUNCATE)");
  auto r = s.Step();
  if (!r) return Fail(r.error());
  return {};
}

void DB::RequestCheckpoint() {
  {
    std::lock_guard lock(stop_mu_);
    if (checkpoint_wanted_) return;
    checkpoint_wanted_ = true;
  }
  stop_cv_.notify_all();
}

audit::IntegrityStatus DB::IntegrityStatus() const {
  std::lock_guard lock(integrity_mu_);
  return integrity_;
}

void DB::SetIntegrity(const std::function<void(audit::IntegrityStatus&)>& change) {
  std::lock_guard lock(integrity_mu_);
  change(integrity_);
}

void DB::StartCheckpointLoop() {
  checkpoint_task_ = std::jthread([this] {
    std::unique_lock lock(stop_mu_);
    for (;;) {
      const bool woken =
          stop_cv_.wait_for(lock, kCheckpointInterval, [this] { return stop_checkpoint_ || checkpoint_wanted_; });
      if (stop_checkpoint_) return;
      checkpoint_wanted_ = false;
      lock.unlock();
      if (woken) {
        (void)PassiveCheckpoint(*pool_);
      } else {
        (void)Checkpoint();
      }
      lock.lock();
    }
  });
}

void DB::StartBackgroundCheck(int64_t size) {
  task::Context ctx = task::WithCancel(task::Background());
  {
    std::lock_guard lock(integrity_mu_);
    check_ctx_ = ctx;
    check_started_ = true;
    integrity_ = audit::IntegrityStatus{.state = "pending", .mode = "background", .size_bytes = size};
  }
  log::Info(
      "audit: {} MB database is over the {} MB synchronous-check bound; serving now, quick_check running in the "
      "background (verdict on /health audit_quick_check)",
      size >> 20, kSyncCheckBoundBytes >> 20);
  check_task_ = std::jthread([this, ctx] {
    const auto start = std::chrono::steady_clock::now();
    auto check = QuickIntegrityCheck(*pool_, ctx);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    const std::string checked_at = NowRFC3339();
    const int64_t wal = FileSize(path_ + "-wal");
    if (check) {
      SetIntegrity([&](audit::IntegrityStatus& s) {
        s.state = "ok";
        s.duration_ms = ms;
        s.checked_at = checked_at;
        s.wal_bytes = wal;
      });
      log::Info("audit: background integrity check ok in {} ({} MB, wal now {} MB)",
                textfmt::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed)),
                IntegrityStatus().size_bytes >> 20, wal >> 20);
      return;
    }
    const Error& err = check.error();
    if (ctx.Done()) {
      SetIntegrity([&](audit::IntegrityStatus& s) {
        s.state = "error";
        s.duration_ms = ms;
        s.detail = "check abandoned: db closed";
        s.wal_bytes = wal;
      });
      return;
    }
    if (sqlite::IsCorruption(err)) {
      const std::string marker = path_ + std::string(kMarkerSuffix);
      const std::string text = fmt::format(
          "{} {}\n\nWritten by the Tovra daemon: PRAGMA quick_check on {} reported the damage above.\nThe next daemon "
          "start moves the database aside as {}.corrupt-<timestamp> and starts a fresh one.\nIf you have restored or "
          "repaired the database by hand and want to keep it, delete this file before restarting.\n",
          checked_at, err, path_, path_);
      std::string detail = err.Text();
      if (auto st = safewrite::WriteFileAtomicSync(marker, text, 0600); st) {
        log::Warn("audit: CORRUPT database {} ({}); still serving it, marker {} written so the next start quarantines it",
                  path_, err, kMarkerSuffix);
      } else {
        detail += fmt::format("; quarantine marker NOT written ({}), so the next start will NOT rotate this database",
                              st.error());
        log::Warn("audit: CORRUPT database {} and the quarantine marker could not be written ({}) — the next start "
                  "will NOT rotate it",
                  path_, st.error());
      }
      SetIntegrity([&](audit::IntegrityStatus& s) {
        s.state = "corrupt";
        s.detail = detail;
        s.duration_ms = ms;
        s.checked_at = checked_at;
        s.wal_bytes = wal;
      });
      return;
    }
    SetIntegrity([&](audit::IntegrityStatus& s) {
      s.state = "error";
      s.detail = err.Text();
      s.duration_ms = ms;
      s.checked_at = checked_at;
      s.wal_bytes = wal;
    });
    log::Warn("audit: background integrity check FAILED to run on {}: {}", path_, err);
  });
}

void DB::WarmRecent() {
  if (!recent_) return;
  auto lease = pool_->Acquire();
  if (!lease) {
    log::Warn("audit: could not warm live-view ring from db: {}", lease.error());
    return;
  }
  const std::string sql = fmt::format("SELECT {} FROM audit_log ORDER BY id DESC LIMIT ?", EntryColumns());
  sqlite::Stmt s(lease->get(), sql);
  s.BindInt(kRecentRows);
  std::vector<Entry> rows;
  for (;;) {
    auto r = s.Step();
    if (!r) {
      log::Warn("audit: could not warm live-view ring from db: {}", r.error());
      return;
    }
    if (!*r) break;
    rows.push_back(ScanEntry(s));
  }
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) recent_->Add(*it);
  if (!rows.empty()) log::Info("audit: warmed live-view ring with {} rows from audit_log", rows.size());
}

void DB::AddCloseStep(std::function<void()> step) {
  std::lock_guard lock(attach_mu_);
  close_steps_.push_back(std::move(step));
}

void DB::SetSigner(std::string_view private_key_pem, std::string_view public_key_pem, std::string_view policy_hash) {
  signer_.Set(private_key_pem, public_key_pem, policy_hash);
}
void DB::SetSigningBroken(const Error* err) { signer_.SetBroken(err); }
void DB::SetSignerUnavailable(const Error* err) { signer_.SetUnavailable(err); }
std::pair<std::string, std::string> DB::SignerState() const { return signer_.State(); }

Status DB::InsertAtomic(RowBuilder build) {
  if (!batch_) return Fail(Error(kErrNoWriter));
  return batch_->Enqueue(std::move(build));
}

Status DB::InsertAtomic(RowBuilder build, std::size_t bytes) {
  if (!batch_) return Fail(Error(kErrNoWriter));
  return batch_->Enqueue(std::move(build), bytes);
}

Result<int64_t> DB::InsertAtomicSync(RowBuilder build) {
  if (!batch_) return Fail(Error(kErrNoWriter));
  return batch_->EnqueueSync(std::move(build));
}

void DB::Flush() {
  if (batch_) batch_->Flush();
}

std::string DB::GetLastSignature() {
  Flush();
  auto lease = pool_->Acquire();
  std::optional<Error> err;
  if (lease) {
    sqlite::Stmt s(lease->get(), "SELECT signature FROM audit_log WHERE id = (SELECT MAX(id) FROM audit_log)");
    auto r = s.Step();
    if (r) return *r ? s.Text(0) : "";
    err = r.error();
  } else {
    err = lease.error();
  }
  log::Error(
      "audit: cannot read the chain head ({}) — the next row will chain onto an empty signature, which breaks the "
      "chain without saying so",
      *err);
  return "";
}

namespace {

Result<ToolResultUpdate> TryUpdateToolResult(sqlite::Pool& pool, std::string_view id, std::string_view response) {
  auto lease = pool.Acquire();
  if (!lease) return Fail(lease.error());
  sqlite::Stmt up(lease->get(),
          "UPDATE audit_log SET response_json = ? WHERE tool_use_id = ? AND (response_json IS NULL OR response_json = "
          "'') AND signature = ''");
  up.Bind(response).Bind(id);
  auto n = up.Run();
  if (!n) return Fail(n.error());
  if (*n > 0) return ToolResultUpdate{*n, true};
  sqlite::Stmt q(lease->get(), "SELECT 1 FROM audit_log WHERE tool_use_id = ? LIMIT 1");
  q.Bind(id);
  auto r = q.Step();
  if (!r) return Fail(r.error());
  return ToolResultUpdate{0, *r};
}

}  // namespace

Result<ToolResultUpdate> DB::UpdateToolResult(std::string_view tool_use_id, std::string_view response_json) {
  if (tool_use_id.empty()) return ToolResultUpdate{};
  auto first = TryUpdateToolResult(*pool_, tool_use_id, response_json);
  if (!first || first->changed > 0 || first->exists) return first;
  CountFlushOnMiss();
  Flush();
  return TryUpdateToolResult(*pool_, tool_use_id, response_json);
}

std::optional<std::map<std::string, int64_t>> DB::BatchStats() const {
  if (!batch_) return std::nullopt;
  return batch_->Stats();
}

std::vector<Entry> DB::Recent(int n) const { return recent_ ? recent_->Last(n) : std::vector<Entry>{}; }
int64_t DB::RecentCount() const { return recent_ ? recent_->Count() : 0; }
RecentRingStats DB::RecentStats() const { return recent_ ? recent_->Stats() : RecentRingStats{}; }

void WriteIntegrityStatusJSON(json::Writer& w, const IntegrityStatus& s) {
  w.BeginObject();
  w.StringField("state", s.state);
  w.StringField("mode", s.mode);
  w.IntField("size_bytes", s.size_bytes);
  w.IntField("duration_ms", s.duration_ms);
  w.StringField("checked_at", s.checked_at, json::Omit::kEmpty);
  w.StringField("detail", s.detail, json::Omit::kEmpty);
  w.IntField("wal_bytes", s.wal_bytes);
  w.EndObject();
}

}  // namespace tovra::audit
