#include "internal/platform/process_users.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "internal/platform/unique_fd.h"

namespace tovra::platform {
namespace {

// A status record is a couple of KiB.
constexpr std::size_t kStatusCap = 16384;

bool NextNumber(std::string_view& s, std::uint32_t& out) {
  const std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return false;
  s.remove_prefix(b);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || p == s.data()) return false;
  s.remove_prefix(static_cast<std::size_t>(p - s.data()));
  return s.empty() || s.front() == ' ' || s.front() == '\t' || s.front() == '\n';
}

std::optional<std::string_view> Line(std::string_view status, std::string_view key) {
  for (std::size_t pos = 0; pos < status.size();) {
    std::size_t end = status.find('\n', pos);
    if (end == std::string_view::npos) end = status.size();
    const std::string_view line = status.substr(pos, end - pos);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      return line.substr(key.size() + 1);
    }
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProcessUsers> ParseProcessUsers(std::string_view status) {
  std::optional<std::string_view> uid = Line(status, "Uid");
  if (!uid) return std::nullopt;
  ProcessUsers u;
  if (!NextNumber(*uid, u.real) || !NextNumber(*uid, u.effective)) return std::nullopt;
  return u;
}

std::optional<ProcessUsers> ReadProcessUsers(int pid) {
  if (pid <= 0) return std::nullopt;
  char path[40];
  *fmt::format_to_n(path, sizeof path - 1, "/proc/{}/status", pid).out = '\0';
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!fd.ok()) return std::nullopt;
  char buf[kStatusCap];
  std::size_t len = 0;
  while (len < sizeof buf) {
    const ssize_t n = ::read(fd.get(), buf + len, sizeof buf - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<std::size_t>(n);
  }
  const std::string_view text(buf, len);
  // A thread id reads its thread's record: only a process's own counts.
  std::optional<std::string_view> tgid = Line(text, "Tgid");
  std::uint32_t t = 0;
  if (!tgid || !NextNumber(*tgid, t) || static_cast<int>(t) != pid) return std::nullopt;
  return ParseProcessUsers(text);
}

}  // namespace tovra::platform
