// Facts about this process that every frame carries.
#pragma once

#include <cstdint>
#include <string>

namespace tovra::hook {

std::int64_t ParentPid();
std::int64_t SelfPid();
// The effective user's account name; empty when it cannot be read.
std::string CurrentUser();
// The working directory; empty when it cannot be read.
std::string WorkingDir();

}  // namespace tovra::hook
