#include "internal/approval/breaker/breaker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "internal/json/document.h"
#include "internal/json/writer.h"
#include "internal/rootread/rootread.h"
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

Status WriteFile0600(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno(errno, fmt::format("open {}", path)));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Fail(Error::FromErrno(e, fmt::format("write {}", path)));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return Fail(Error::FromErrno(errno, fmt::format("close {}", path)));
  return {};
}

}  // namespace

ApprovalBreaker::ApprovalBreaker(ApprovalBreaker&& other) noexcept
    : dir_(std::move(other.dir_)),
      tripped_(std::move(other.tripped_)),
      broken_(other.broken_),
      disk_(std::move(other.disk_)) {}

std::string ApprovalBreaker::Path() const { return dir_ + "/" + std::string(kBreakerFile); }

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
  const std::string tmp = path + ".tmp";
  if (auto st = WriteFile0600(tmp, *bytes); !st) return Fail(Wrap(st.error(), "approval breaker: write"));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(Wrap(Error::FromErrno(e, fmt::format("rename {} {}", tmp, path)), "approval breaker: rename"));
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
  RefreshLocked();
  std::string key = Key(user, harness);
  if (tripped_.contains(key)) return {};
  tripped_[key] = textfmt::FormatRFC3339Nano(at);
  if (broken_) return {};
  return PersistLocked();
}

Result<int> ApprovalBreaker::ResetHarness(std::string_view user, std::string_view harness) {
  std::lock_guard lock(mu_);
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
