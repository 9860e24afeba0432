#pragma once

#include <string>
#include <vector>

#include "cmd/tovra/entry.h"

namespace tovra::cmd {

// The container init helper runs only inside the agent container on Linux
// builds of the product; this build refuses it with exit code 2.
int RunInitContainer(const std::vector<std::string>& args, Streams& io);

}  // namespace tovra::cmd
