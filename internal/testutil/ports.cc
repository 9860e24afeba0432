#include "internal/testutil/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>

namespace tovra::testutil {

namespace {

// Whether a listener could bind 127.0.0.1:port now (0: any port, whose
// number goes to *got).
bool BindsLoopback(int port, int* got) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof sa;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0;
  if (ok) *got = ntohs(sa.sin_port);
  ::close(fd);
  return ok;
}

// The first port of the kernel's range for the local ends of connections
// (32768 when it cannot be read).
int EphemeralLow() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (f >> low && low > 0) return low;
  return 32768;
}

}  // namespace

int FreeLoopbackPort() {
  // A port the kernel hands out itself can go, between this check and the
  // test daemon's bind, to the local end of another test's connection, so
  // the port is drawn below that range where it has room, at random so that
  // test programs running side by side do not draw alike.
  static const int low = EphemeralLow();
  constexpr int kFirst = 10000;
  int got = 0;
  if (low - kFirst >= 2000) {
    thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<int> pick(kFirst, low - 1);
    for (int i = 0; i < 64; ++i) {
      if (BindsLoopback(pick(rng), &got)) return got;
    }
  }
  return BindsLoopback(0, &got) ? got : 0;
}

std::vector<std::string> WithFreeDaemonPorts(std::vector<std::string> args) {
  int last = 0;
  for (const char* flag : {"--port", "--api-port"}) {
    const bool given = std::any_of(args.begin(), args.end(), [&](const std::string& a) {
      return a == flag || a.starts_with(std::string(flag) + "=");
    });
    if (!given) {
      int port = FreeLoopbackPort();
      while (port != 0 && port == last) port = FreeLoopbackPort();
      last = port;
      args.push_back(flag);
      args.push_back(std::to_string(port));
    }
  }
  return args;
}

}  // namespace tovra::testutil
