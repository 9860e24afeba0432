// `tovra doctor`: the checks of internal/doctor with the console test of
// standard output.
#pragma once

#include <string>
#include <vector>

#include "cmd/tovra/entry.h"

namespace tovra::cmd {

int RunDoctorCommand(const std::vector<std::string>& args, Streams& io);

}  // namespace tovra::cmd
