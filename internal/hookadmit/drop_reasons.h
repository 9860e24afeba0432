// The drop reasons of peer admission and platform attribution, declared on
// the first call (the program's init calls it before any work starts).
#pragma once

#include "internal/drops/reason.h"

namespace tovra::hookadmit {

struct Reasons {
  drops::Reason container_scoped;
  drops::Reason anchor_unvouched;
  drops::Reason anchor_start_unknown;
  drops::Reason anchor_recycled;
  drops::Reason sender_platform_unknown;
  drops::Reason sender_is_host;
  drops::Reason declared_platform_mismatch;
  drops::Reason sender_untracked;
};
const Reasons& DropReasons();

// The action type every reason here is recorded with.
inline constexpr const char* kActionType = "MCP_TOOL_CALL";

}  // namespace tovra::hookadmit
