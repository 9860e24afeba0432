#include "internal/platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

namespace tovra::platform {
namespace {

constexpr std::size_t kSmallCap = 64 * 1024;
constexpr std::size_t kCmdlineCap = 1024 * 1024;

struct FileBytes {
  std::string bytes;
  bool truncated = false;
};

// Reads up to cap bytes of a /proc file without following links.
Result<FileBytes> ReadProcFile(const std::string& path, std::size_t cap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return Fail(Error::FromErrno(errno, fmt::format("open {}", path)));
  FileBytes out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno(err, fmt::format("read {}", path)));
    }
    if (n == 0) break;
    const std::size_t room = cap - out.bytes.size();
    if (static_cast<std::size_t>(n) > room) {
      out.bytes.append(buf, room);
      out.truncated = true;
      break;
    }
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

template <class T>
bool ParseNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The value of "Key:\t..." in /proc/<pid>/status, first field only.
std::string_view StatusField(std::string_view status, std::string_view key) {
  std::size_t pos = 0;
  while (pos < status.size()) {
    std::size_t end = status.find('\n', pos);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(pos, end - pos);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      std::string_view v = line.substr(key.size() + 1);
      const std::size_t b = v.find_first_not_of(" \t");
      if (b == std::string_view::npos) return {};
      v.remove_prefix(b);
      const std::size_t e = v.find_first_of(" \t");
      return e == std::string_view::npos ? v : v.substr(0, e);
    }
    pos = end + 1;
  }
  return {};
}

bool ProcMounted() { return ::access("/proc/self/stat", R_OK) == 0; }

}  // namespace

ProcessLiveness ProbeProcess(int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<int32_t>::max()) return ProcessLiveness::kUnknown;
  auto status = ReadProcFile(fmt::format("/proc/{}/status", pid), kSmallCap);
  if (!status) {
    if (IsNotExist(status.error()) || Is(status.error(), std::errc::no_such_process)) {
      return ProcMounted() ? ProcessLiveness::kGone : ProcessLiveness::kUnknown;
    }
    return ProcessLiveness::kUnknown;
  }
  const std::string_view text = status->bytes;
  int64_t tgid = 0;
  if (!ParseNumber(StatusField(text, "Tgid"), tgid)) return ProcessLiveness::kUnknown;
  if (tgid != pid) return ProcessLiveness::kGone;  // a thread, not a process
  const std::string_view state = StatusField(text, "State");
  if (state.empty()) return ProcessLiveness::kUnknown;
  if (state[0] == 'Z' || state[0] == 'X' || state[0] == 'x') return ProcessLiveness::kGone;
  return ProcessLiveness::kRunning;
}

Result<ProcessInfo> ReadProcess(int pid) {
  if (pid <= 0) return Fail(Error::FromCode(std::make_error_code(std::errc::invalid_argument),
                                           fmt::format("read process {}: invalid pid", pid)));
  const std::string what = fmt::format("read process {}", pid);
  auto stat = ReadProcFile(fmt::format("/proc/{}/stat", pid), kSmallCap);
  if (!stat) return Fail(Wrap(stat.error(), what));
  auto status = ReadProcFile(fmt::format("/proc/{}/status", pid), kSmallCap);
  if (!status) return Fail(Wrap(status.error(), what));

  ProcessInfo info;
  info.pid = pid;
  int64_t tgid = 0;
  if (!ParseNumber(StatusField(status->bytes, "Tgid"), tgid)) {
    return Fail(Errorf("{}: malformed /proc/{}/status", what, pid));
  }
  if (tgid != pid) {
    return Fail(Error::FromCode(std::make_error_code(std::errc::no_such_file_or_directory),
                                fmt::format("{}: {} is a thread of process {}", what, pid, tgid)));
  }
  if (!ParseNumber(StatusField(status->bytes, "Uid"), info.uid)) {
    return Fail(Errorf("{}: malformed /proc/{}/status", what, pid));
  }

  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so the
  // fields start after the last ')'.
  const std::string_view s = stat->bytes;
  const std::size_t open = s.find('(');
  const std::size_t close = s.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return Fail(Errorf("{}: malformed /proc/{}/stat", what, pid));
  }
  info.name = std::string(s.substr(open + 1, close - open - 1));
  std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
  std::size_t pos = close + 1;
  while (pos < s.size()) {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\n')) ++pos;
    if (pos >= s.size()) break;
    std::size_t end = s.find_first_of(" \n", pos);
    if (end == std::string_view::npos) end = s.size();
    fields.push_back(s.substr(pos, end - pos));
    pos = end;
  }
  if (fields.size() < 20 || fields[0].size() != 1 || !ParseNumber(fields[1], info.ppid) ||
      !ParseNumber(fields[19], info.start_ticks)) {
    return Fail(Errorf("{}: malformed /proc/{}/stat", what, pid));
  }
  info.state = fields[0][0];

  auto cmdline = ReadCommandLineArgs(pid);
  if (!cmdline) return Fail(Wrap(cmdline.error(), what));
  info.argv_truncated = cmdline->truncated;
  info.argv = std::move(cmdline->argv);
  return info;
}

Result<CommandLineArgs> ReadCommandLineArgs(int pid) {
  if (pid <= 0) return Fail(Error::FromCode(std::make_error_code(std::errc::invalid_argument),
                                           fmt::format("read process {}: invalid pid", pid)));
  auto cmdline = ReadProcFile(fmt::format("/proc/{}/cmdline", pid), kCmdlineCap);
  if (!cmdline) return Fail(cmdline.error());
  CommandLineArgs out;
  out.truncated = cmdline->truncated;
  std::string_view rest = cmdline->bytes;
  while (!rest.empty()) {
    const std::size_t nul = rest.find('\0');
    if (nul == std::string_view::npos) {
      out.argv.emplace_back(rest);
      break;
    }
    out.argv.emplace_back(rest.substr(0, nul));
    rest.remove_prefix(nul + 1);
  }
  return out;
}

namespace {

constexpr std::string_view kDeleted = " (deleted)";

Result<std::string> ReadLink(int pid, std::string_view name) {
  if (pid <= 0) return Fail(Error::FromCode(std::make_error_code(std::errc::invalid_argument),
                                           fmt::format("read process {}: invalid pid", pid)));
  const std::string link = fmt::format("/proc/{}/{}", pid, name);
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return Fail(Error::FromErrno(errno, "readlink " + link));
  if (static_cast<std::size_t>(n) >= buf.size()) return Fail(Errorf("readlink {}: target too long", link));
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Result<std::string> ProcessExecutable(int pid) {
  auto target = ReadLink(pid, "exe");
  if (!target) return target;
  if (EndsWith(*target, kDeleted)) target->resize(target->size() - kDeleted.size());
  if (target->empty() || (*target)[0] != '/') return Fail(Errorf("process {}: no executable path", pid));
  return target;
}

Result<std::string> ProcessWorkingDir(int pid) {
  auto target = ReadLink(pid, "cwd");
  if (!target) return target;
  if (EndsWith(*target, kDeleted) || target->empty() || (*target)[0] != '/') {
    return Fail(Error::FromCode(std::make_error_code(std::errc::no_such_file_or_directory),
                                fmt::format("process {}: working directory removed", pid)));
  }
  return target;
}

std::vector<int> ProcessChildren(int pid) {
  std::vector<int> out;
  if (pid <= 0) return out;
  const std::string task = fmt::format("/proc/{}/task", pid);
  DIR* d = ::opendir(task.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    int tid = 0;
    if (!ParseNumber(std::string_view(e->d_name), tid) || tid <= 0) continue;
    auto kids = ReadProcFile(fmt::format("{}/{}/children", task, tid), kSmallCap);
    if (!kids) continue;
    std::string_view rest = kids->bytes;
    while (!rest.empty()) {
      const std::size_t sp = rest.find_first_of(" \n");
      const std::string_view word = rest.substr(0, sp);
      int child = 0;
      if (ParseNumber(word, child) && child > 0) out.push_back(child);
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
  }
  ::closedir(d);
  return out;
}

std::vector<int> ProcessDescendants(int pid) {
  std::vector<int> out;
  std::unordered_set<int> seen{pid};
  std::vector<int> level{pid};
  for (int depth = 0; depth < kDescendantDepth && !level.empty(); ++depth) {
    std::vector<int> next;
    for (int p : level) {
      for (int c : ProcessChildren(p)) {
        if (!seen.insert(c).second) continue;
        if (out.size() >= kDescendantCap) return out;
        out.push_back(c);
        next.push_back(c);
      }
    }
    level = std::move(next);
  }
  return out;
}

Result<std::chrono::system_clock::time_point> ProcessStartTime(const ProcessInfo& info) {
  auto stat = ReadProcFile("/proc/stat", kCmdlineCap);
  if (!stat) return Fail(Wrap(stat.error(), "process start time"));
  const std::string_view text = stat->bytes;
  const std::size_t at = text.find("\nbtime ");
  if (at == std::string_view::npos) return Fail(Error("process start time: no btime in /proc/stat"));
  std::string_view v = text.substr(at + 7);
  v = v.substr(0, v.find('\n'));
  int64_t boot = 0;
  if (!ParseNumber(v, boot)) return Fail(Error("process start time: malformed btime in /proc/stat"));
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return Fail(Error("process start time: no clock tick rate"));
  const auto since_boot = std::chrono::nanoseconds(
      static_cast<int64_t>(info.start_ticks / static_cast<uint64_t>(ticks)) * 1000000000 +
      static_cast<int64_t>(info.start_ticks % static_cast<uint64_t>(ticks)) * 1000000000 / ticks);
  return std::chrono::system_clock::time_point(std::chrono::seconds(boot)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(since_boot);
}

}  // namespace tovra::platform
