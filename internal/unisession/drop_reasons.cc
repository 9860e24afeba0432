#include "internal/unisession/drop_reasons.h"

#include "internal/drops/registry.h"

namespace tovra::unisession {

const Reasons& DropReasons() {
  static const Reasons r = [] {
    auto alias = [](std::string_view n) { return drops::Analysis("harness_alias", n); };
    auto mint = [](std::string_view n) { return drops::Analysis("root_mint", n); };
    auto nested = [](std::string_view n) { return drops::Analysis("nested_harness", n); };
    auto file = [](std::string_view n) { return drops::Analysis("session_file", n); };
    Reasons x;
    x.move_over_cap = alias("move_over_cap");
    x.orphan_evicted = alias("orphan_evicted");
    x.minted = mint("minted");
    x.refused_no_pid = mint("refused_no_pid");
    x.refused_caller_start_unknown = mint("refused_caller_start_unknown");
    x.refused_start_unreadable = mint("refused_start_unreadable");
    x.refused_recycled = mint("refused_recycled");
    x.cmdline_unreadable = mint("cmdline_unreadable");
    x.not_agent = mint("not_agent");
    x.not_agent_cached = mint("not_agent_cached");
    x.bootstrap_declined = mint("bootstrap_declined");
    x.relaunch_joined = mint("relaunch_joined");
    x.relaunch_joined_cached = mint("relaunch_joined_cached");
    x.relaunch_root_mismatch = mint("relaunch_root_mismatch");
    x.relaunch_root_start_unknown = mint("relaunch_root_start_unknown");
    x.relaunch_root_mismatch_cached = mint("relaunch_root_mismatch_cached");
    x.relaunch_root_start_unknown_cached = mint("relaunch_root_start_unknown_cached");
    x.relaunch_root_gone = mint("relaunch_root_gone");
    x.relaunch_sender_rooted = mint("relaunch_sender_rooted");
    x.bootstrap_declined_cached = mint("bootstrap_declined_cached");
    x.behavioural_minted = mint("behavioural_minted");
    x.behavioural_declined = mint("behavioural_declined");
    x.linked = nested("linked");
    x.orphan_root = nested("orphan_root");
    x.walk_failed = nested("walk_failed");
    x.refused_ancestor_not_live = nested("refused_ancestor_not_live");
    x.refused_uid_unknown = nested("refused_uid_unknown");
    x.refused_uid_mismatch = nested("refused_uid_mismatch");
    x.refused_ancestor_start_unknown = nested("refused_ancestor_start_unknown");
    x.refused_ancestor_recycled = nested("refused_ancestor_recycled");
    x.refused_hop_recycled = nested("refused_hop_recycled");
    x.refused_hop_start_unknown = nested("refused_hop_start_unknown");
    x.rehomed_descendant = nested("rehomed_descendant");
    x.spawned_by_unverified = nested("spawned_by_unverified");
    x.owner_unknown = file("owner_unknown");
    x.process_uid_unknown = file("process_uid_unknown");
    x.owner_mismatch = file("owner_mismatch");
    x.process_start_unknown = file("process_start_unknown");
    x.stale_before_process = file("stale_before_process");
    x.malformed = file("malformed");
    x.pid_mismatch = file("pid_mismatch");
    x.retries_exhausted = file("retries_exhausted");
    x.binding_refused = drops::Analysis("session_file", "binding_refused", "binding_over_cap", "binding_id_too_long");
    x.binding_shared = file("binding_shared");
    return x;
  }();
  return r;
}

}  // namespace tovra::unisession
