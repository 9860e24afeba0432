// Facts that report the machine as it is. Use these where a value describes
// the host (an OS name in an event, a host name in a record), and build.h
// where behaviour follows the platform.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::platform {

// The operating system this program was built for, by its short lower-case
// name: "linux", "darwin".
std::string_view HostOSName();
// The architecture by its short name: "amd64", "arm64", ...
std::string_view HostArch();
// The host name (gethostname).
Result<std::string> HostName();

}  // namespace tovra::platform
