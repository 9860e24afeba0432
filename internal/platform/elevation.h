// Whether this process runs elevated (an administrator token on Windows). The
// stand-in here is an effective uid of 0; tests replace the answer.
#pragma once

#include <optional>

namespace tovra::platform {

bool IsElevated();

// Tests only: a fixed answer (nullopt restores the real one). Not safe to
// call while another thread asks IsElevated.
void SetElevatedForTest(std::optional<bool> answer);

}  // namespace tovra::platform
