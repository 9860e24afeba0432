#include "internal/platform/session_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "internal/platform/accounts.h"
#include "internal/platform/known_folders.h"

namespace tovra::platform {

namespace {

constexpr std::size_t kCap = 64 << 10;

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

bool Number(std::string_view s, std::uint32_t* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

const SessionTableEntry* SessionTable::Find(std::uint32_t session) const {
  for (const SessionTableEntry& e : entries) {
    if (e.session == session) return &e;
  }
  return nullptr;
}

std::optional<std::uint32_t> SessionTable::Console() const {
  for (const SessionTableEntry& e : entries) {
    if (e.attach == SessionAttach::kConsole) return e.session;
  }
  return std::nullopt;
}

std::string SessionTablePath() { return ProgramDataFolder() + "/Tovra/platform/sessions.table"; }

Result<SessionTable> ParseSessionTable(std::string_view text) {
  SessionTable t;
  int n = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++n;
    auto w = Words(line);
    if (w.empty() || w[0].starts_with("#")) continue;
    auto bad = [n](std::string_view why) { return Fail(Errorf("session table line {}: {}", n, why)); };
    if (w.size() != 4) return bad("want: session user attach lock");
    SessionTableEntry e;
    if (!Number(w[0], &e.session)) return bad("session is not a number");
    if (!Number(w[1], &e.uid)) {
      auto a = AccountByName(w[1]);
      if (!a) return bad(fmt::format("no account {}", w[1]));
      e.uid = a->uid;
    }
    if (w[2] == "console") {
      e.attach = SessionAttach::kConsole;
    } else if (w[2] == "local") {
      e.attach = SessionAttach::kLocal;
    } else if (w[2] == "rdp") {
      e.attach = SessionAttach::kRemote;
    } else {
      return bad("attach is not console, local or rdp");
    }
    if (w[3] == "locked") {
      e.lock = SessionLock::kLocked;
    } else if (w[3] == "unlocked") {
      e.lock = SessionLock::kUnlocked;
    } else if (w[3] == "unknown") {
      e.lock = SessionLock::kUnknown;
    } else {
      return bad("lock is not locked, unlocked or unknown");
    }
    t.entries.push_back(e);
  }
  return t;
}

Result<SessionTable> ReadSessionTable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return SessionTable{};
    return Fail(Error::FromErrno(errno, fmt::format("open {}", path)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Errorf("{} is not a regular file", path));
  }
  std::string text;
  char buf[4096];
  while (true) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      const int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno(err, fmt::format("read {}", path)));
    }
    if (r == 0) break;
    text.append(buf, static_cast<std::size_t>(r));
    if (text.size() > kCap) {
      ::close(fd);
      return Fail(Errorf("{} is larger than {} bytes", path, kCap));
    }
  }
  ::close(fd);
  return ParseSessionTable(text);
}

}  // namespace tovra::platform
