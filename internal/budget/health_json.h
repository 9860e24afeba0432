// The JSON forms of the meter's health record and heartbeat block, members
// in declared order, maps with sorted keys, times in RFC 3339 (UTC).
#pragma once

#include <string>

#include "internal/budget/meter.h"
#include "internal/errors/error.h"

namespace tovra::budget {

Result<std::string> EncodeHealth(const Health& h);
Result<std::string> EncodeHeartbeat(const HeartbeatBlock& hb);

}  // namespace tovra::budget
