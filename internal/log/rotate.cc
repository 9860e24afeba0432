#include "internal/log/rotate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/log/escape.h"
#include "internal/paths/filepath.h"
#include "internal/safeopen/safeopen.h"

namespace tovra::log {
namespace {

using std::chrono::system_clock;

struct NameParts {
  std::string dir;     // with trailing "/" or empty
  std::string prefix;  // base name without extension, then "-"
  std::string ext;
};

NameParts Split(const std::string& path) {
  NameParts p;
  size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (slash != std::string::npos) p.dir = path.substr(0, slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) {
    p.prefix = base + "-";
  } else {
    p.prefix = base.substr(0, dot) + "-";
    p.ext = base.substr(dot);
  }
  return p;
}

std::string Stamp(system_clock::time_point t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int frac = static_cast<int>(ms - static_cast<int64_t>(secs) * 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// Parses "YYYY-MM-DDTHH-MM-SS.mmm" exactly.
std::optional<system_clock::time_point> ParseStamp(std::string_view s) {
  if (s.size() != 23) return std::nullopt;
  const char* shape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < s.size(); ++i) {
    if (shape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i]) return std::nullopt;
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  std::time_t secs = timegm(&tm);
  return system_clock::from_time_t(secs) + std::chrono::milliseconds(num(20, 3));
}

// The refusals that send the log to the fallback: the path names something
// this process must not append to.
bool IsRefusal(const tovra::Error& err) {
  return Is(err, safeopen::kErrLeafLink) || Is(err, safeopen::kErrNotRegular) || Is(err, safeopen::kErrNotOwned);
}

RotateOptions Cleaned(RotateOptions opts) {
  // The link-safe opens take clean paths only; a spelling such as "logs//x"
  // names the same file.
  if (!opts.path.empty()) opts.path = paths::Clean(opts.path);
  return opts;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Compresses src into dst (replacing a partial dst of an earlier attempt),
// then removes src. On failure src stays and dst is removed.
// Neither name is followed through a link, and a FIFO under either never
// blocks the maintenance thread.
bool Compress(const std::string& src, const std::string& dst) {
  auto in_file = safeopen::OpenNoFollow(src);
  if (!in_file) return false;
  auto out_file = safeopen::OpenFileNoFollow(dst, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!out_file) return false;
  const int in = in_file->fd();
  const int out = out_file->Release();
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(out);
    ::unlink(dst.c_str());
    return false;
  }
  bool ok = true;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  if (gzclose(gz) != Z_OK) ok = false;
  if (!ok) {
    ::unlink(dst.c_str());
    return false;
  }
  ::unlink(src.c_str());
  return true;
}

}  // namespace

RotatingFile::RotatingFile(RotateOptions opts) : opts_(Cleaned(std::move(opts))) {}

RotatingFile::~RotatingFile() {
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
  if (fd_ >= 0) ::close(fd_);
}

system_clock::time_point RotatingFile::Now() const { return (opts_.clock ? *opts_.clock : clock::System()).Now().wall; }

std::string RotatingFile::BackupName(const std::string& path, system_clock::time_point t) {
  NameParts p = Split(path);
  return p.dir + p.prefix + Stamp(t) + p.ext;
}

Status RotatingFile::Write(std::string_view bytes) {
  const int64_t len = static_cast<int64_t>(bytes.size());
  if (len > opts_.max_size) {
    return Fail(Errorf("log file: write length {} exceeds maximum file size {}", len, opts_.max_size));
  }
  std::lock_guard lock(mu_);
  if (refused_) return WriteAll(opts_.fallback_fd, bytes);
  Status ready;
  if (fd_ < 0) {
    ready = OpenLocked(bytes.size());
  } else if (size_ + len > opts_.max_size) {
    ready = RotateLocked();
  }
  if (!ready) return IsRefusal(ready.error()) ? FallBackLocked(ready.error(), bytes) : ready;
  Status st = WriteAll(fd_, bytes);
  if (st) {
    size_ += len;
  } else {
    struct stat info;
    if (::fstat(fd_, &info) == 0) size_ = info.st_size;
  }
  return st;
}

Status RotatingFile::FallBackLocked(const tovra::Error& why, std::string_view bytes) {
  refused_ = true;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  std::string out = "tovra:error log file " + EscapeControls(opts_.path) +
                    " refused, logging to standard error instead: " + EscapeControls(why.Text()) + "\n";
  out += bytes;
  return WriteAll(opts_.fallback_fd, out);
}

Status RotatingFile::OpenLocked(size_t next_write) {
  auto file = safeopen::OpenAppendOwned(opts_.path, 0600);
  if (!file) return Fail(Wrap(file.error(), "log file"));
  struct stat info;
  if (::fstat(file->fd(), &info) != 0) return Fail(tovra::Error::FromErrno(errno, "log file: stat " + opts_.path));
  fd_ = file->Release();
  size_ = info.st_size;
  if (info.st_size + static_cast<int64_t>(next_write) > opts_.max_size) return RotateLocked();
  return {};
}

Status RotatingFile::OpenNewLocked() {
  bool rotated = false;
  // Only the regular file this process owns is moved aside: a link put at the
  // path is neither renamed nor followed.
  if (Status here = safeopen::CheckRegularOrMissing(opts_.path); !here) {
    return Fail(Wrap(here.error(), "log file: rotate"));
  }
  struct stat info;
  if (::lstat(opts_.path.c_str(), &info) == 0) {
    if (info.st_uid != ::geteuid()) {
      return Fail(WrapAs(tovra::Error(safeopen::kErrNotOwned),
                         fmt::format("log file: rotate: {}: {} is owned by uid {}", safeopen::kErrNotOwned.text,
                                     opts_.path, static_cast<unsigned>(info.st_uid))));
    }
    system_clock::time_point t = Now();
    std::string backup = BackupName(opts_.path, t);
    for (int i = 0; i < 1000 && (Exists(backup) || Exists(backup + ".gz")); ++i) {
      t += std::chrono::milliseconds(1);
      backup = BackupName(opts_.path, t);
    }
    if (::renameat2(AT_FDCWD, opts_.path.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) != 0) {
      return Fail(tovra::Error::FromErrno(errno, "log file: rotate " + opts_.path));
    }
    rotated = true;
  } else if (errno != ENOENT) {
    return Fail(tovra::Error::FromErrno(errno, "log file: stat " + opts_.path));
  }
  auto file = safeopen::OpenAppendOwned(opts_.path, 0600);
  if (!file) {
    if (rotated) ScheduleMaintenance();
    return Fail(Wrap(file.error(), "log file"));
  }
  struct stat now;
  if (::fstat(file->fd(), &now) != 0) return Fail(tovra::Error::FromErrno(errno, "log file: stat " + opts_.path));
  fd_ = file->Release();
  size_ = now.st_size;
  if (rotated) ScheduleMaintenance();
  return {};
}

Status RotatingFile::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return OpenNewLocked();
}

void RotatingFile::ScheduleMaintenance() {
  std::lock_guard lock(work_mu_);
  ++requested_;
  if (!worker_.joinable()) {
    worker_ = std::jthread([this](std::stop_token stop) { MaintenanceLoop(stop); });
  }
  work_cv_.notify_all();
}

void RotatingFile::WaitMaintenance() {
  std::unique_lock lock(work_mu_);
  uint64_t target = requested_;
  work_cv_.wait(lock, [&] { return done_ >= target || !worker_.joinable(); });
}

void RotatingFile::MaintenanceLoop(std::stop_token stop) {
  std::unique_lock lock(work_mu_);
  for (;;) {
    if (!work_cv_.wait(lock, stop, [&] { return requested_ > done_; })) return;
    uint64_t target = requested_;
    lock.unlock();
    RunMaintenance();
    lock.lock();
    done_ = target;
    work_cv_.notify_all();
  }
}

void RotatingFile::RunMaintenance() {
  NameParts p = Split(opts_.path);
  std::string dir = p.dir.empty() ? "." : p.dir;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  struct Backup {
    system_clock::time_point t;
    std::string stem;  // full path without ".gz"
    bool plain = false;
    bool gz = false;
  };
  std::vector<Backup> backups;
  auto add = [&](system_clock::time_point t, std::string stem, bool gz) {
    for (Backup& b : backups) {
      if (b.stem == stem) {
        (gz ? b.gz : b.plain) = true;
        return;
      }
    }
    Backup b{t, std::move(stem)};
    (gz ? b.gz : b.plain) = true;
    backups.push_back(std::move(b));
  };
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    bool gz = false;
    std::string_view stem = name;
    if (stem.ends_with(".gz")) {
      gz = true;
      stem.remove_suffix(3);
    }
    if (!stem.starts_with(p.prefix) || !stem.ends_with(p.ext) || stem.size() < p.prefix.size() + p.ext.size()) continue;
    std::string_view stamp = stem.substr(p.prefix.size(), stem.size() - p.prefix.size() - p.ext.size());
    std::optional<system_clock::time_point> t = ParseStamp(stamp);
    if (!t) continue;
    add(*t, p.dir + std::string(stem), gz);
  }
  ::closedir(d);

  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.t != b.t ? a.t > b.t : a.stem > b.stem; });
  const system_clock::time_point cutoff = Now() - opts_.max_age;
  for (size_t i = 0; i < backups.size(); ++i) {
    const Backup& b = backups[i];
    bool too_many = opts_.max_backups > 0 && i >= static_cast<size_t>(opts_.max_backups);
    bool too_old = opts_.max_age.count() > 0 && b.t < cutoff;
    if (too_many || too_old) {
      if (b.plain) ::unlink(b.stem.c_str());
      if (b.gz) ::unlink((b.stem + ".gz").c_str());
      continue;
    }
    // A plain backup beside a .gz is the remains of an interrupted
    // compression: the plain file is the whole text, so compress it again.
    if (opts_.compress && b.plain) Compress(b.stem, b.stem + ".gz");
  }
}

}  // namespace tovra::log
