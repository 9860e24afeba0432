#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "internal/hookpipe/hookpipe.h"

namespace tovra::hookpipe {

namespace {

constexpr std::uint32_t kNoSession = 0xFFFFFFFF;

bool ParseU32(std::string_view s, std::uint32_t* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::mutex& ListerMu() {
  static std::mutex mu;
  return mu;
}
SessionLister& Lister() {
  static SessionLister lister;
  return lister;
}

// The audit session of the process entry pid_name (below dir_fd, or below
// prefix when dir_fd is AT_FDCWD): false when unreadable or unset.
bool ReadAuditSession(int dir_fd, const char* pid_name, std::uint32_t* out, std::string_view prefix = {}) {
  char path[64];
  *fmt::format_to_n(path, sizeof path - 1, "{}{}/sessionid", prefix, pid_name).out = '\0';
  const int fd = ::openat(dir_fd, path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return false;
  char buf[16];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  std::string_view text(buf, static_cast<std::size_t>(n));
  if (const std::size_t nl = text.find('\n'); nl != std::string_view::npos) text = text.substr(0, nl);
  return ParseU32(text, out) && *out != kNoSession;
}

}  // namespace

std::int64_t PeerIdentity::ClientPID() const { return resolved && pid != 0 ? static_cast<std::int64_t>(pid) : -1; }

std::optional<PeerIdentity::Process> PeerIdentity::PeerProcess() const {
  if (!resolved || pid == 0 || creation == 0 || user_sid.empty()) return std::nullopt;
  return Process{pid, creation, user_sid};
}

Result<PeerIdentity> ReadPeerCredential(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Fail(Error::FromErrno(errno, "SO_PEERCRED"));
  PeerIdentity id;
  id.resolved = true;
  id.pid = static_cast<std::uint32_t>(cred.pid);
  id.uid = cred.uid;
  id.gid = cred.gid;
  id.system = cred.uid == 0;
  id.user_sid = std::to_string(cred.uid);
  return id;
}

std::int64_t EncodePeer(const PeerIdentity& id) {
  if (!id.resolved) return -1;
  if (id.system) return 0;
  return kUserPeerBase + static_cast<std::int64_t>(id.session_id);
}

bool PeerMayClaimEnforcement(std::int64_t peer, std::span<const std::uint32_t> logged_on) {
  if (peer == 0) return true;
  if (peer <= kUserPeerBase || peer == kUserPeerBase + static_cast<std::int64_t>(kNoSession)) return false;
  const std::int64_t session = peer - kUserPeerBase;
  for (std::uint32_t id : logged_on) {
    if (id != 0 && id != kNoSession && static_cast<std::int64_t>(id) == session) return true;
  }
  return false;
}

std::vector<std::uint32_t> LoggedOnSessions(std::span<const SessionState> sessions) {
  std::vector<std::uint32_t> out;
  for (const auto& s : sessions) {
    if (s.id == 0 || s.id == kNoSession) continue;
    if (s.state == 0 || s.state == 4) out.push_back(s.id);
  }
  return out;
}

Result<std::vector<SessionState>> ReadLogindSessions(std::string_view dir) {
  const std::string d(dir);
  DIR* dp = ::opendir(d.c_str());
  if (dp == nullptr) return Fail(Error::FromErrno(errno, "open " + d));
  std::vector<SessionState> out;
  while (dirent* de = ::readdir(dp)) {
    std::uint32_t id = 0;
    if (!ParseU32(de->d_name, &id)) continue;
    std::ifstream in(d + "/" + de->d_name);
    std::string line;
    std::uint32_t state = 1;
    while (std::getline(in, line)) {
      if (line == "STATE=active") state = 0;
      if (line == "STATE=online") state = 4;
    }
    out.push_back({id, state});
  }
  ::closedir(dp);
  std::ranges::sort(out, {}, &SessionState::id);
  return out;
}

void SetSessionLister(SessionLister lister) {
  std::lock_guard lock(ListerMu());
  Lister() = std::move(lister);
}

Result<std::vector<SessionState>> ReadProcessSessions(std::string_view proc_dir) {
  const std::string d(proc_dir);
  const int dfd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(Error::FromErrno(errno, "open " + d));
  DIR* dp = ::fdopendir(dfd);
  if (dp == nullptr) {
    const int err = errno;
    ::close(dfd);
    return Fail(Error::FromErrno(err, "open " + d));
  }
  std::vector<std::uint32_t> ids;
  while (dirent* de = ::readdir(dp)) {
    std::uint32_t pid = 0;
    if (!ParseU32(de->d_name, &pid) || pid == 0) continue;
    struct stat st {};
    if (::fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::uint32_t id = 0;
    if (!ReadAuditSession(dfd, de->d_name, &id)) id = st.st_uid;
    ids.push_back(id);
  }
  ::closedir(dp);
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<SessionState> out;
  out.reserve(ids.size());
  for (std::uint32_t id : ids) out.push_back({id, 0});
  return out;
}

Result<std::vector<SessionState>> DefaultSessions() {
  struct stat st {};
  if (::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode)) {
    auto logind = ReadLogindSessions("/run/systemd/sessions");
    if (logind) return logind;
  }
  return ReadProcessSessions("/proc");
}

std::vector<std::uint32_t> LoggedOnSessionIDs() {
  SessionLister lister;
  {
    std::lock_guard lock(ListerMu());
    lister = Lister();
  }
  auto sessions = lister ? lister() : DefaultSessions();
  if (!sessions) return {};
  return LoggedOnSessions(*sessions);
}

std::uint32_t DefaultSessionOf(std::uint32_t pid, std::uint32_t uid) {
  char name[16];
  *fmt::format_to_n(name, sizeof name - 1, "{}", pid).out = '\0';
  std::uint32_t id = 0;
  if (ReadAuditSession(AT_FDCWD, name, &id, "/proc/")) return id;
  return uid;
}

}  // namespace tovra::hookpipe
