#include "internal/hookadmit/ancestor_cache.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace tovra::hookadmit {
namespace {

int OpenPidfd(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// A pidfd reads as ready once its process has exited.
bool Exited(int fd) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n != 0;  // ready, or unusable: either way not to be trusted
  }
}

bool OldEnough(const platform::ProcessStat& st, std::chrono::microseconds min_age) {
  const std::optional<std::int64_t> start = platform::ProcessStartMicros(st);
  if (!start || *start == 0) return false;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  return now - *start >= min_age.count();
}

}  // namespace

AncestorCache::~AncestorCache() {
  for (auto& [pid, e] : entries_) ::close(e.fd);
}

AncestorCache& AncestorCache::Shared() {
  static AncestorCache* cache = new AncestorCache();  // lives to exit: slot threads may still read it
  return *cache;
}

std::optional<AncestorCache::Link> AncestorCache::Find(int pid) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(pid);
  if (it == entries_.end()) return std::nullopt;
  if (Exited(it->second.fd)) {
    ::close(it->second.fd);
    entries_.erase(it);
    return std::nullopt;
  }
  it->second.used = ++tick_;
  ++hits_;
  return it->second.link;
}

Result<platform::ProcessStat> AncestorCache::Read(int pid) {
  Result<platform::ProcessStat> st = platform::ReadProcessStat(pid);
  if (!st || !OldEnough(*st, min_age_)) return st;
  // The descriptor is opened after the read: the record is taken again to
  // show that the descriptor's process is the one read (a pid is not reused
  // while its process lives, and a later process has a later start).
  const int fd = OpenPidfd(pid);
  if (fd < 0) return st;
  Result<platform::ProcessStat> again = platform::ReadProcessStat(pid);
  if (!again || again->start_ticks != st->start_ticks || again->ppid != st->ppid) {
    ::close(fd);
    return again ? again : st;
  }
  Remember(pid, Link{st->ppid, st->start_ticks}, fd);
  return st;
}

void AncestorCache::Remember(int pid, const Link& link, int fd) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(pid); it != entries_.end()) {
    ::close(it->second.fd);
    entries_.erase(it);
  }
  if (entries_.size() >= kCap) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    ::close(oldest->second.fd);
    entries_.erase(oldest);
  }
  entries_[pid] = Entry{link, fd, ++tick_};
}

void AncestorCache::Forget(int pid) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(pid); it != entries_.end()) {
    ::close(it->second.fd);
    entries_.erase(it);
  }
}

std::size_t AncestorCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::uint64_t AncestorCache::hits() const {
  std::lock_guard lock(mu_);
  return hits_;
}

}  // namespace tovra::hookadmit
