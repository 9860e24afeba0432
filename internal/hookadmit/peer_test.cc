#include "internal/hookadmit/peer.h"

#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "internal/hookadmit/anchors.h"

namespace tovra::hookadmit {
namespace {

// Parent links from a table; a pid missing from it cannot be verified.
ParentOfFn Links(std::map<std::int64_t, std::int64_t> m) {
  return [m](std::int64_t p) -> std::optional<std::int64_t> {
    auto it = m.find(p);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AncestorWalk, Table) {
  std::map<std::int64_t, std::int64_t> long_chain;
  for (int i = 100; i < 140; ++i) long_chain[i] = i + 1;
  struct Case {
    const char* name;
    std::int64_t pid;
    std::map<std::int64_t, std::int64_t> links;
    std::vector<std::int64_t> chain;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"reaches init", 30, {{30, 20}, {20, 10}, {10, 1}}, {30, 20, 10}, true},
      {"reaches 0", 30, {{30, 0}}, {30}, true},
      {"unverifiable parent", 30, {{30, 20}}, {30, 20}, false},
      {"negative parent", 30, {{30, -4}}, {30}, false},
      {"loop", 30, {{30, 20}, {20, 30}}, {30, 20}, false},
      {"zero pid", 0, {}, {}, false},
      {"negative pid", -1, {}, {}, false},
  };
  for (const Case& c : cases) {
    Walk w = AncestorWalk(c.pid, Links(c.links));
    EXPECT_EQ(w.chain, c.chain) << c.name;
    EXPECT_EQ(w.complete, c.complete) << c.name;
  }
  // 32 lookups without a root: 33 pids and cut.
  Walk w = AncestorWalk(100, Links(long_chain));
  EXPECT_EQ(w.chain.size(), 33u);
  EXPECT_EQ(w.chain.back(), 132);
  EXPECT_FALSE(w.complete);
}

TEST(Snapshot, ViaFactsAndVouching) {
  // agent 50 -> shell 40 -> hook 30; an unrelated process 77.
  auto starts = [](std::int64_t p) -> std::optional<std::int64_t> {
    if (p == 40) return std::nullopt;  // unreadable
    return p * 1000;
  };
  HookPeer peer = SnapshotHookPeerVia(30, Links({{30, 40}, {40, 50}, {50, 1}}), starts);
  EXPECT_TRUE(peer.Resolved());
  EXPECT_FALSE(peer.tree_truncated);
  EXPECT_EQ(peer.chain, (std::vector<std::int64_t>{30, 40, 50}));
  EXPECT_EQ(peer.StartOf(30), 30000);
  EXPECT_EQ(peer.StartOf(40), 0);
  EXPECT_EQ(peer.StartOf(50), 50000);
  EXPECT_EQ(peer.CredUID(), kCredUnknown);
  EXPECT_EQ(peer.WithCred(kCredUserBase + 3).CredUID(), kCredUserBase + 3);

  AnchorOverrides none;
  for (std::int64_t anchor : {30, 40, 50}) EXPECT_TRUE(Vouch(none, anchor, peer)) << anchor;
  EXPECT_FALSE(Vouch(none, 77, peer));
  EXPECT_FALSE(Vouch(none, 0, peer));
  EXPECT_EQ(UnvouchedReason(peer), kReasonNotInPeerTree);

  AnchorOverrides always;
  always.vouch = [](std::int64_t, const HookPeer&) { return true; };
  EXPECT_TRUE(Vouch(always, 77, peer));

  HookPeer unknown = SnapshotHookPeerVia(-1, Links({}), starts);
  EXPECT_FALSE(unknown.Resolved());
  EXPECT_FALSE(unknown.ancestors.has_value());
  EXPECT_EQ(UnvouchedReason(unknown), kReasonPeerUnknown);
  EXPECT_FALSE(Vouch(none, 30, unknown));

  HookPeer cut = SnapshotHookPeerVia(30, Links({{30, 40}}), starts);
  EXPECT_TRUE(cut.tree_truncated);
  EXPECT_EQ(UnvouchedReason(cut), kReasonPeerUnknown);
}

TEST(Snapshot, LiveProcessTable) {
  const std::int64_t self = ::getpid();
  HookPeer peer = SnapshotHookPeer(self);
  ASSERT_TRUE(peer.Resolved());
  ASSERT_FALSE(peer.chain.empty());
  EXPECT_EQ(peer.chain.front(), self);
  if (peer.chain.size() > 1) EXPECT_EQ(peer.chain[1], ::getppid());
  const std::int64_t start = peer.StartOf(self);
  EXPECT_GT(start, 0);
  EXPECT_EQ(HookProcStartMicros(self), std::optional<std::int64_t>(start));
  const auto now_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_LE(start, now_us + 1000000);
  EXPECT_EQ(AnchorParentPID(self), std::optional<std::int64_t>(::getppid()));
  EXPECT_FALSE(AnchorParentPID(-5).has_value());
  EXPECT_FALSE(SnapshotHookPeer(0).Resolved());
}

}  // namespace
}  // namespace tovra::hookadmit
