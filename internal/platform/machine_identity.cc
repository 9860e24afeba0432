#include "internal/platform/machine_identity.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <unistd.h>
#include <utmp.h>

#include <cstring>
#include <string>

#include <fmt/format.h>

namespace tovra::platform {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// A small file read without following a final link.
std::string ReadSmall(std::string_view path, std::size_t cap) {
  int fd = open(std::string(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > cap) {
      out.clear();
      break;
    }
  }
  close(fd);
  return out;
}

bool IsConsoleLine(std::string_view line) {
  if (line == "console") return true;
  if (line.starts_with("tty") && line.size() > 3 && line[3] >= '1' && line[3] <= '9') return true;
  return line.starts_with(":");  // a local X display
}

}  // namespace

std::string MachineGUIDFrom(std::string_view path) { return std::string(Trim(ReadSmall(path, 4096))); }

std::string MachineGUID() { return MachineGUIDFrom("/etc/machine-id"); }

std::string PrimaryMAC() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    if ((a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    if (ll->sll_halen == 0) continue;
    bool all_zero = true;
    for (int i = 0; i < ll->sll_halen; ++i) all_zero = all_zero && ll->sll_addr[i] == 0;
    if (all_zero) continue;
    for (int i = 0; i < ll->sll_halen; ++i) {
      if (i > 0) out += ':';
      out += fmt::format("{:02x}", ll->sll_addr[i]);
    }
    break;
  }
  freeifaddrs(list);
  return out;
}

std::string ConsoleUserFrom(std::string_view utmp_path) {
  const std::string bytes = ReadSmall(utmp_path, 4 << 20);
  std::string user;
  for (std::size_t off = 0; off + sizeof(utmp) <= bytes.size(); off += sizeof(utmp)) {
    utmp u;
    std::memcpy(&u, bytes.data() + off, sizeof u);
    if (u.ut_type != USER_PROCESS) continue;
    std::string_view line(u.ut_line, strnlen(u.ut_line, sizeof u.ut_line));
    if (!IsConsoleLine(line)) continue;
    user = std::string(Trim(std::string_view(u.ut_user, strnlen(u.ut_user, sizeof u.ut_user))));
    if (!user.empty()) return user;
  }
  return {};
}

std::string ConsoleUser() { return ConsoleUserFrom("/var/run/utmp"); }

}  // namespace tovra::platform
