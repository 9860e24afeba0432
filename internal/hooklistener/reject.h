// The rejection codes of a hook frame, and every drop reason the hook intake
// records. A rejected frame is never answered: the connection is closed and
// the rejection counted under its code's reason.
#pragma once

#include "internal/drops/reason.h"

namespace tovra::hooklistener {

enum RejectCode : int {
  kRejectPeerUntrusted = 1,
  kRejectPeerNoConsole = 2,
  kRejectBadLength = 3,
  kRejectShortBody = 4,
  kRejectReadError = 5,
  kRejectMalformedJSON = 6,
  kRejectEmptyToolName = 7,
  kRejectFieldInvalid = 8,
  kRejectReservedNamespace = 9,
  kRejectContainerNoSession = 10,
  kRejectZeroParentPID = 11,
  kRejectAnchorNotInPeerTree = 12,
  kRejectAnchorPeerUnknown = 13,
  kRejectApprovalWaitUnserved = 14,
  kRejectApprovalWaitMalformed = 15,
};
inline constexpr int kRejectCodeCount = 15;

// Recorded with every reason of this package.
inline constexpr const char* kHookActionType = "MCP_TOOL_CALL";

struct Reasons {
  // Indexed by rejection code; entry 0 is the invalid reason.
  drops::Reason reject[kRejectCodeCount + 1];
  drops::Reason anchor_container_scoped_unchecked;
  // Declared with the further names "anchor_peer_unknown" and
  // "anchor_peer_unsupported_platform"; recorded under the actual reason.
  drops::Reason anchor_shadow;
  drops::Reason session_id_not_anchor_shadow;
  drops::Reason intent_no_channel;
  drops::Reason intent_channel_full_head;
  drops::Reason intent_channel_full_new;
  drops::Reason intent_shutdown_residue;
  drops::Reason pipe_spare_instance_failed;
  // A connection closed at accept: its uid held its share of the slots.
  drops::Reason slot_uid_over_cap;
  // A connection closed before its frame header came: every slot was held
  // and a newer client took its slot.
  drops::Reason slot_evicted;
};
// Declares every reason on the first call (the program's init calls it).
const Reasons& DropReasons();

// The reason a rejection code declares; the invalid reason for an unknown code.
const drops::Reason& DeclaredDrop(int code);

}  // namespace tovra::hooklistener
