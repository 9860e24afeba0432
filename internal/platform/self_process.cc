#include "internal/platform/self_process.h"

#include <unistd.h>

namespace tovra::platform {

std::int64_t SelfPID() { return static_cast<std::int64_t>(::getpid()); }

}  // namespace tovra::platform
