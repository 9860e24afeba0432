#include "internal/unisession/drop_reasons.h"

#include <gtest/gtest.h>

#include "internal/drops/registry.h"

namespace tovra::unisession {
namespace {

TEST(DropReasonsTest, FortyFourAnalysisReasonsInFourLayers) {
  const Reasons& r = DropReasons();
  const drops::Reason* all[] = {
      &r.move_over_cap, &r.orphan_evicted, &r.minted, &r.refused_no_pid, &r.refused_caller_start_unknown,
      &r.refused_start_unreadable, &r.refused_recycled, &r.cmdline_unreadable, &r.not_agent, &r.not_agent_cached,
      &r.bootstrap_declined, &r.relaunch_joined, &r.relaunch_joined_cached, &r.relaunch_root_mismatch,
      &r.relaunch_root_start_unknown, &r.relaunch_root_mismatch_cached, &r.relaunch_root_start_unknown_cached,
      &r.relaunch_root_gone, &r.relaunch_sender_rooted, &r.bootstrap_declined_cached, &r.behavioural_minted,
      &r.behavioural_declined, &r.linked, &r.orphan_root, &r.walk_failed, &r.refused_ancestor_not_live,
      &r.refused_uid_unknown, &r.refused_uid_mismatch, &r.refused_ancestor_start_unknown,
      &r.refused_ancestor_recycled, &r.refused_hop_recycled, &r.refused_hop_start_unknown, &r.rehomed_descendant,
      &r.spawned_by_unverified, &r.owner_unknown, &r.process_uid_unknown, &r.owner_mismatch,
      &r.process_start_unknown, &r.stale_before_process, &r.malformed, &r.pid_mismatch, &r.retries_exhausted,
      &r.binding_refused, &r.binding_shared,
  };
  EXPECT_EQ(std::size(all), 44u);
  std::map<std::string, int> per_layer;
  for (const drops::Reason* x : all) {
    EXPECT_TRUE(x->Valid());
    EXPECT_EQ(x->Class(), drops::Class::kAnalysis) << x->Name();
    per_layer[std::string(x->Layer())]++;
  }
  EXPECT_EQ(per_layer, (std::map<std::string, int>{
                           {"harness_alias", 2}, {"root_mint", 20}, {"nested_harness", 12}, {"session_file", 10}}));
  EXPECT_TRUE(drops::IsDeclared("session_file", "binding_over_cap"));
  EXPECT_TRUE(drops::IsDeclared("session_file", "binding_id_too_long"));
  EXPECT_EQ(r.binding_refused.Named("binding_over_cap").Name(), "binding_over_cap");
}

}  // namespace
}  // namespace tovra::unisession
