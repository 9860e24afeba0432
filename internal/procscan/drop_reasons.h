// The drop reasons of the process scanner package, declared on first call.
#pragma once

#include "internal/drops/reason.h"

namespace tovra::procscan {

struct Reasons {
  drops::Reason resolve_timeout;  // "script_rule" / "resolve_timeout"
  drops::Reason resolve_busy;     // "script_rule" / "resolve_busy"
};
const Reasons& DropReasons();

}  // namespace tovra::procscan
