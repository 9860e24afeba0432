#include "internal/testutil/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace tovra::testutil {

int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return port;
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
