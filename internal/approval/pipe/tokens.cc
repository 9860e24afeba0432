#include "internal/approval/pipe/tokens.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include <fmt/format.h>

namespace tovra::approval::pipe {

namespace {

Error Elevation(std::string detail) {
  return WrapAs(Error(kErrNeedsElevation), std::string(kErrNeedsElevation.text) + detail);
}

Result<std::string> ReadStatus(std::uint32_t pid) {
  const std::string path = fmt::format("/proc/{}/status", pid);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, fmt::format("open {}", path)));
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

}  // namespace

TokenInfo TokenOf(std::uint32_t uid, std::uint32_t session) {
  TokenInfo t;
  t.user_sid = std::to_string(uid);
  t.session_id = session;
  t.system = uid == 0;
  t.elevated = uid == 0;
  t.admin = uid == 0;
  t.interactive = uid != 0;
  return t;
}

Result<TokenInfo> ImpersonatedTokenInfo(const Conn& c) {
  const ClientSnapshot& s = c.Client();
  if (s.pid == 0) return Fail(Error("approvalpipe: ImpersonateNamedPipeClient: client credential unreadable"));
  return TokenOf(s.uid, s.session);
}

Result<TokenInfo> ProcessTokenInfo(std::uint32_t pid,
                                   const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>& session_of) {
  auto status = ReadStatus(pid);
  if (!status) return Fail(Wrap(status.error(), "approvalpipe: open process token"));
  std::istringstream in(*status);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream u(line.substr(4));
    std::uint32_t r = 0, e = 0, sv = 0, fs = 0;
    if (!(u >> r >> e >> sv >> fs)) break;
    TokenInfo t = TokenOf(e, session_of ? session_of(pid, e) : e);
    if (r != e || sv != e || fs != e) t.user_sid.clear();
    return t;
  }
  return Fail(Error("approvalpipe: token user: no Uid line"));
}

Status AuthorizeAdmin(const TokenInfo& t) {
  if (t.user_sid.empty()) return Fail(Elevation(": client token unreadable"));
  if (t.system) return {};
  if (t.elevated && t.admin) return {};
  return Fail(Elevation(fmt::format(" (elevated={} administrators={})", t.elevated, t.admin)));
}

Status CheckHelperTokens(std::string_view launched_sid, std::uint32_t launched_session, std::uint32_t pid_session,
                         const TokenInfo& impersonated, const TokenInfo& process) {
  for (const auto& [label, t] : {std::pair<const char*, const TokenInfo*>{"impersonated", &impersonated},
                                 std::pair<const char*, const TokenInfo*>{"process", &process}}) {
    if (t->user_sid.empty() || t->user_sid != launched_sid || t->session_id != launched_session) {
      return Fail(WrapAs(Error(kErrHelperTokens),
                         fmt::format("{}: {} token user={} session={}, launched user={} session={}",
                                     kErrHelperTokens.text, label, t->user_sid, t->session_id, launched_sid,
                                     launched_session)));
    }
  }
  if (pid_session != launched_session) {
    return Fail(WrapAs(Error(kErrHelperTokens), fmt::format("{}: pid session {}, launched session {}",
                                                            kErrHelperTokens.text, pid_session, launched_session)));
  }
  return {};
}

}  // namespace tovra::approval::pipe
