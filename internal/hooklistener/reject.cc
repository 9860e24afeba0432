#include "internal/hooklistener/reject.h"

#include "internal/drops/registry.h"

namespace tovra::hooklistener {

const Reasons& DropReasons() {
  static const Reasons r = [] {
    Reasons x;
    constexpr const char* kRejected = "hook_frame_rejected";
    x.reject[kRejectPeerUntrusted] = drops::Analysis(kRejected, "peer_untrusted");
    x.reject[kRejectPeerNoConsole] = drops::Analysis(kRejected, "peer_no_console");
    x.reject[kRejectBadLength] = drops::Analysis(kRejected, "bad_length");
    x.reject[kRejectShortBody] = drops::Analysis(kRejected, "short_body");
    x.reject[kRejectReadError] = drops::Analysis(kRejected, "read_error");
    x.reject[kRejectMalformedJSON] = drops::Analysis(kRejected, "malformed_json");
    x.reject[kRejectEmptyToolName] = drops::Analysis(kRejected, "empty_tool_name");
    x.reject[kRejectFieldInvalid] = drops::Analysis(kRejected, "field_invalid");
    x.reject[kRejectReservedNamespace] = drops::Analysis(kRejected, "reserved_namespace");
    x.reject[kRejectContainerNoSession] = drops::Analysis(kRejected, "container_no_session");
    x.reject[kRejectZeroParentPID] = drops::Analysis(kRejected, "zero_parent_pid");
    x.reject[kRejectAnchorNotInPeerTree] = drops::Loss("hook_anchor_unvouched", "anchor_not_in_peer_tree");
    x.reject[kRejectAnchorPeerUnknown] = drops::Loss("hook_anchor_unvouched", "anchor_peer_unknown");
    x.reject[kRejectApprovalWaitUnserved] = drops::Analysis(kRejected, "approval_wait_unserved");
    x.reject[kRejectApprovalWaitMalformed] = drops::Analysis(kRejected, "approval_wait_malformed");
    x.anchor_container_scoped_unchecked = drops::Analysis("hook_anchor_shadow", "anchor_container_scoped_unchecked");
    x.anchor_shadow = drops::Analysis("hook_anchor_shadow", "anchor_not_in_peer_tree", "anchor_peer_unknown",
                                      "anchor_peer_unsupported_platform");
    x.session_id_not_anchor_shadow = drops::Analysis(kRejected, "session_id_not_anchor_shadow");
    x.intent_no_channel = drops::Loss("hook_intent_channel", "no_channel");
    x.intent_channel_full_head = drops::Loss("hook_intent_channel", "channel_full_head");
    x.intent_channel_full_new = drops::Loss("hook_intent_channel", "channel_full_new");
    x.intent_shutdown_residue = drops::Loss("hook_intent_channel", "shutdown_residue");
    x.pipe_spare_instance_failed = drops::Analysis("hook_pipe", "spare_instance_failed");
    x.slot_uid_over_cap = drops::Analysis("hook_slot", "uid_over_cap");
    x.slot_evicted = drops::Analysis("hook_slot", "evicted_before_header");
    return x;
  }();
  return r;
}

const drops::Reason& DeclaredDrop(int code) {
  const Reasons& r = DropReasons();
  if (code < 1 || code > kRejectCodeCount) return r.reject[0];
  return r.reject[code];
}

}  // namespace tovra::hooklistener
