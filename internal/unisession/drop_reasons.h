// The 44 drop reasons of the agent-session tracker (class analysis), declared
// together on the first call.
#pragma once

#include "internal/drops/reason.h"

namespace tovra::unisession {

struct Reasons {
  // "harness_alias"
  drops::Reason move_over_cap, orphan_evicted;
  // "root_mint"
  drops::Reason minted, refused_no_pid, refused_caller_start_unknown, refused_start_unreadable, refused_recycled,
      cmdline_unreadable, not_agent, not_agent_cached, bootstrap_declined, relaunch_joined, relaunch_joined_cached,
      relaunch_root_mismatch, relaunch_root_start_unknown, relaunch_root_mismatch_cached,
      relaunch_root_start_unknown_cached, relaunch_root_gone, relaunch_sender_rooted, bootstrap_declined_cached,
      behavioural_minted, behavioural_declined;
  // "nested_harness"
  drops::Reason linked, orphan_root, walk_failed, refused_ancestor_not_live, refused_uid_unknown,
      refused_uid_mismatch, refused_ancestor_start_unknown, refused_ancestor_recycled, refused_hop_recycled,
      refused_hop_start_unknown, rehomed_descendant, spawned_by_unverified;
  // "session_file"; binding_refused also declares "binding_over_cap" and
  // "binding_id_too_long", which its Named variants record.
  drops::Reason owner_unknown, process_uid_unknown, owner_mismatch, process_start_unknown, stale_before_process,
      malformed, pid_mismatch, retries_exhausted, binding_refused, binding_shared;
};
const Reasons& DropReasons();

}  // namespace tovra::unisession
