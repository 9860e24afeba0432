#include "internal/approval/breaker/breaker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "internal/json/document.h"
#include "internal/json/writer.h"
#include "internal/rootread/rootread.h"
#include "internal/safewrite/safewrite.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::approval {
namespace {

constexpr int64_t kReadLimit = 8 * 1024 * 1024;

std::string Key(std::string_view user, std::string_view harness) {
  std::string k(user);
  k += '\0';
  k += harness;
  return k;
}

// Held across one refresh-modify-write: the daemon and the commands that
// clear pairs share the file, and a trip must not be lost to a reset that
// read the file before it (or the reverse).
class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      err_ = Wrap(Error::FromErrno(errno, fmt::format("open {}", path)), "approval breaker: lock");
      return;
    }
    int rc;
    do {
      rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) err_ = Wrap(Error::FromErrno(errno, fmt::format("flock {}", path)), "approval breaker: lock");
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  const std::optional<Error>& error() const { return err_; }

 private:
  int fd_ = -1;
  std::optional<Error> err_;
};

}  // namespace

ApprovalBreaker::ApprovalBreaker(ApprovalBreaker&& other) noexcept
    : dir_(std::move(other.dir_)),
      tripped_(std::move(other.tripped_)),
      broken_(other.broken_),
      disk_(std::move(other.disk_)) {}

std::string ApprovalBreaker::Path() const { return dir_ + "/" + std::string(kBreakerFile); }
std::string ApprovalBreaker::LockPath() const { return Path() + ".lock"; }

ApprovalBreaker ApprovalBreaker::Open(std::string_view data_dir) {
  ApprovalBreaker b{std::string(data_dir)};
  auto bytes = rootread::Under(b.dir_, kBreakerFile, kReadLimit);
  if (bytes) {
    b.AdoptLocked(std::move(*bytes));
  } else if (!IsNotExist(bytes.error())) {
    b.broken_ = true;
  }
  return b;
}

void ApprovalBreaker::AdoptLocked(std::string bytes) {
  disk_ = bytes;
  tripped_.clear();
  broken_ = true;
  auto doc = json::Parse(disk_);
  if (!doc || !doc->Root().IsObject()) return;
  auto version = doc->Root().Find("version");
  if (!version || !version->IsNumber() || version->Int64().value_or(0) != 1) return;
  std::map<std::string, std::string> table;
  if (auto t = doc->Root().Find("tripped"); t && !t->IsNull()) {
    if (!t->IsObject()) return;
    for (const json::Member& m : t->Members()) {
      if (!m.value.IsString()) return;
      table[std::string(m.key)] = std::string(m.value.String());
    }
  }
  tripped_ = std::move(table);
  broken_ = false;
}

void ApprovalBreaker::RefreshLocked() {
  auto bytes = rootread::Under(dir_, kBreakerFile, kReadLimit);
  if (!bytes) {
    if (IsNotExist(bytes.error()) && (!disk_.empty() || broken_)) {
      tripped_.clear();
      disk_.clear();
      broken_ = false;
    }
    return;
  }
  if (*bytes != disk_) AdoptLocked(std::move(*bytes));
}

Status ApprovalBreaker::PersistLocked() {
  const std::string path = Path();
  if (tripped_.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Fail(Wrap(Error::FromErrno(errno, fmt::format("remove {}", path)), "approval breaker: remove"));
    }
    disk_.clear();
    return {};
  }
  json::Writer w;
  w.BeginObject();
  w.IntField("version", 1);
  w.Key("tripped");
  w.BeginObject();
  for (const auto& [key, at] : tripped_) w.StringField(key, at);
  w.EndObject();
  w.EndObject();
  auto bytes = w.Finish();
  if (!bytes) return Fail(Wrap(bytes.error(), "approval breaker: write"));
  // A uniquely named temporary file, flushed, renamed over the path; no
  // link on the way is followed.
  if (auto st = safewrite::WriteFileAtomicSync(path, *bytes, 0600); !st) {
    return Fail(Wrap(st.error(), "approval breaker: write"));
  }
  disk_ = std::move(*bytes);
  return {};
}

bool ApprovalBreaker::Tripped(std::string_view user, std::string_view harness) {
  std::lock_guard lock(mu_);
  return broken_ || tripped_.contains(Key(user, harness));
}

Status ApprovalBreaker::Trip(std::string_view user, std::string_view harness,
                             std::chrono::system_clock::time_point at) {
  std::lock_guard lock(mu_);
  FileLock file_lock(LockPath());
  RefreshLocked();
  std::string key = Key(user, harness);
  if (tripped_.contains(key)) return {};
  tripped_[key] = textfmt::FormatRFC3339Nano(at);
  if (broken_) return {};
  // Without the lock the write could undo another process's change.
  if (file_lock.error()) return Fail(*file_lock.error());
  return PersistLocked();
}

Result<int> ApprovalBreaker::ResetHarness(std::string_view user, std::string_view harness) {
  std::lock_guard lock(mu_);
  FileLock file_lock(LockPath());
  if (file_lock.error()) return Fail(*file_lock.error());
  RefreshLocked();
  if (broken_) {
    tripped_.clear();
    broken_ = false;
    if (auto st = PersistLocked(); !st) return Fail(st.error());
    return -1;
  }
  int removed = 0;
  for (auto it = tripped_.begin(); it != tripped_.end();) {
    size_t zero = it->first.find('\0');
    std::string_view u = std::string_view(it->first).substr(0, zero);
    std::string_view h = zero == std::string::npos ? std::string_view() : std::string_view(it->first).substr(zero + 1);
    if (h == harness && (user.empty() || u == user)) {
      it = tripped_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (removed > 0) {
    if (auto st = PersistLocked(); !st) return Fail(st.error());
  }
  return removed;
}

int ApprovalBreaker::Count() {
  std::lock_guard lock(mu_);
  return broken_ ? -1 : static_cast<int>(tripped_.size());
}

void ApprovalBreaker::Refresh() {
  std::lock_guard lock(mu_);
  RefreshLocked();
}

Result<int> ResetApprovalBreakerFor(std::string_view data_dir, std::string_view user, std::string_view harness) {
  return ApprovalBreaker::Open(data_dir).ResetHarness(user, harness);
}

}  // namespace tovra::approval
