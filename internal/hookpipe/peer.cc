#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>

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

}  // namespace

std::int64_t PeerIdentity::ClientPID() const { return resolved && pid != 0 ? static_cast<std::int64_t>(pid) : -1; }

std::optional<PeerIdentity::Process> PeerIdentity::PeerProcess() const {
  if (!resolved || pid == 0 || creation == 0 || user_sid.empty()) return std::nullopt;
  return Process{pid, creation, user_sid};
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

std::vector<std::uint32_t> LoggedOnSessionIDs() {
  SessionLister lister;
  {
    std::lock_guard lock(ListerMu());
    lister = Lister();
  }
  auto sessions = lister ? lister() : ReadLogindSessions("/run/systemd/sessions");
  if (!sessions) return {};
  return LoggedOnSessions(*sessions);
}

std::uint32_t DefaultSessionOf(std::uint32_t pid, std::uint32_t uid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/sessionid");
  std::string text;
  std::uint32_t id = 0;
  if (in && std::getline(in, text) && ParseU32(text, &id) && id != kNoSession) return id;
  return uid;
}

}  // namespace tovra::hookpipe
