#include "internal/platform/process_stat.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tovra::platform {
namespace {

// A stat record is a few hundred bytes; anything longer is not one.
constexpr std::size_t kStatCap = 4096;

template <class T>
bool ParseNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The whitespace-separated field at index i after the command name (0 is the
// state, field 3 of the record); empty when the record is shorter.
class Fields {
 public:
  explicit Fields(std::string_view rest) : rest_(rest) {}
  // Advances to the next field and answers it; empty at the end.
  std::string_view Next() {
    std::size_t b = 0;
    while (b < rest_.size() && (rest_[b] == ' ' || rest_[b] == '\n')) ++b;
    std::size_t e = b;
    while (e < rest_.size() && rest_[e] != ' ' && rest_[e] != '\n') ++e;
    std::string_view f = rest_.substr(b, e - b);
    rest_.remove_prefix(e);
    return f;
  }

 private:
  std::string_view rest_;
};

Error Malformed(int pid) { return Errorf("read process {}: malformed /proc/{}/stat", pid, pid); }

}  // namespace

Result<ProcessStat> ParseProcessStat(int pid, std::string_view s) {
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so the
  // fields start after the last ')'.
  const std::size_t open = s.find('(');
  const std::size_t close = s.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return Fail(Malformed(pid));
  Fields f(s.substr(close + 1));
  ProcessStat st;
  st.pid = pid;
  st.comm.assign(s.substr(open + 1, close - open - 1));
  const std::string_view state = f.Next();  // field 3
  if (state.size() != 1 || !ParseNumber(f.Next(), st.ppid) || !ParseNumber(f.Next(), st.pgid)) {
    return Fail(Malformed(pid));
  }
  st.state = state[0];
  if (!ParseNumber(f.Next(), st.sid) || !ParseNumber(f.Next(), st.tty_nr)) return Fail(Malformed(pid));
  std::string_view v;
  for (int i = 8; i <= 13; ++i) v = f.Next();
  if (!ParseNumber(f.Next(), st.utime) || !ParseNumber(f.Next(), st.stime)) return Fail(Malformed(pid));
  for (int i = 16; i <= 22; ++i) v = f.Next();  // field 22: start time
  if (!ParseNumber(v, st.start_ticks)) return Fail(Malformed(pid));
  (void)f.Next();  // field 23: virtual size
  if (!ParseNumber(f.Next(), st.rss_pages)) return Fail(Malformed(pid));
  // Field 38, the exit signal, is -1 for a thread that is not its group's
  // leader: such an id names a thread, not a process.
  for (int i = 25; i <= 38; ++i) v = f.Next();
  if (v == "-1") {
    return Fail(Error::FromCode(std::make_error_code(std::errc::no_such_file_or_directory),
                                fmt::format("read process {}: {} is a thread, not a process", pid, pid)));
  }
  return st;
}

Result<ProcessStat> ReadProcessStat(int pid, StatRecord record) {
  if (pid <= 0) {
    return Fail(Error::FromCode(std::make_error_code(std::errc::invalid_argument),
                                fmt::format("read process {}: invalid pid", pid)));
  }
  // The main thread's record: for a process it carries the same parent,
  // state, start time and exit signal as the process's own, without the
  // kernel summing times and fault counts over every thread (and holding the
  // process's signal lock meanwhile), which for a peer with dozens of
  // threads is most of the read. A thread id names its thread's record,
  // whose exit signal still tells it apart.
  char path[48];
  if (record == StatRecord::kMainThread) {
    *fmt::format_to_n(path, sizeof path - 1, "/proc/{}/task/{}/stat", pid, pid).out = '\0';
  } else {
    *fmt::format_to_n(path, sizeof path - 1, "/proc/{}/stat", pid).out = '\0';
  }
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    return Fail(Wrap(Error::FromErrno(err, fmt::format("open {}", path)), fmt::format("read process {}", pid)));
  }
  char buf[kStatCap];
  std::size_t len = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf + len, sizeof buf - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(Wrap(Error::FromErrno(err, fmt::format("read {}", path)), fmt::format("read process {}", pid)));
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
    if (len == sizeof buf) {
      ::close(fd);
      return Fail(Malformed(pid));
    }
  }
  ::close(fd);
  return ParseProcessStat(pid, std::string_view(buf, len));
}

std::optional<std::int64_t> BootTimeMicros() {
  static std::atomic<std::int64_t> cached{INT64_MIN};
  const std::int64_t have = cached.load(std::memory_order_acquire);
  if (have != INT64_MIN) return have;
  const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > (1u << 20)) break;
  }
  ::close(fd);
  const std::size_t at = text.find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  std::string_view line = std::string_view(text).substr(at + 7);
  line = line.substr(0, line.find('\n'));
  std::int64_t boot = 0;
  if (!ParseNumber(line, boot)) return std::nullopt;
  const std::int64_t micros = boot * 1000000;
  cached.store(micros, std::memory_order_release);
  return micros;
}

std::optional<std::int64_t> ProcessStartMicros(const ProcessStat& st) {
  static const long hz = ::sysconf(_SC_CLK_TCK);
  const std::optional<std::int64_t> boot = BootTimeMicros();
  if (!boot || hz <= 0) return std::nullopt;
  const auto ticks = static_cast<std::int64_t>(st.start_ticks);
  return *boot + ticks / hz * 1000000 + ticks % hz * 1000000000 / hz / 1000;
}

}  // namespace tovra::platform
