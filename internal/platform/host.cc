#include "internal/platform/host.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

namespace tovra::platform {

std::string_view HostOSName() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "unknown";
#endif
}

std::string_view HostArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

Result<std::string> HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return Fail(Error::FromErrno(errno, "gethostname"));
  return std::string(buf);
}

}  // namespace tovra::platform
