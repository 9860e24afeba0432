#include "internal/hookadmit/ancestor_cache.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/hookadmit/peer.h"
#include "internal/platform/process.h"
#include "internal/testutil/own_child.h"

namespace tovra::hookadmit {
namespace {

using namespace std::chrono_literals;

TEST(AncestorCacheTest, RemembersALivingProcessUntilItExits) {
  AncestorCache links(0us);
  testutil::OwnChild child("/bin/sh", {"sh", "-c", "read x"});
  const int pid = child.pid();
  auto st = links.Read(pid);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(links.size(), 1u);
  auto link = links.Find(pid);
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->ppid, ::getpid());
  EXPECT_EQ(link->start_ticks, st->start_ticks);
  EXPECT_EQ(links.hits(), 1u);

  // Exited (a zombie not yet reaped counts): the link is dropped.
  child.CloseInput();
  ASSERT_TRUE(child.WaitZombie());
  EXPECT_FALSE(links.Find(pid).has_value());
  EXPECT_EQ(links.size(), 0u);
}

TEST(AncestorCacheTest, AYoungProcessIsReadButNotRemembered) {
  AncestorCache links(1h);
  testutil::OwnChild child("/bin/sh", {"sh", "-c", "read x"});
  ASSERT_TRUE(links.Read(child.pid()));
  EXPECT_EQ(links.size(), 0u);
  EXPECT_FALSE(links.Find(child.pid()).has_value());
}

TEST(AncestorCacheTest, TheLeastRecentlyUsedLinkMakesRoom) {
  AncestorCache links(0us);
  std::vector<std::unique_ptr<testutil::OwnChild>> kids;
  for (std::size_t i = 0; i < AncestorCache::kCap + 1; ++i) {
    kids.push_back(std::make_unique<testutil::OwnChild>("/bin/sh", std::vector<std::string>{"sh", "-c", "read x"}));
    ASSERT_TRUE(links.Read(kids.back()->pid()));
    if (i == 0) continue;
    (void)links.Find(kids.front()->pid());  // the first stays in use
  }
  EXPECT_EQ(links.size(), AncestorCache::kCap);
  EXPECT_TRUE(links.Find(kids.front()->pid()).has_value());
  EXPECT_FALSE(links.Find(kids[1]->pid()).has_value());
  EXPECT_TRUE(links.Find(kids.back()->pid()).has_value());
}

// A peer's chain is the live one across connections: a remembered link is
// used while its process and its parent live; once the parent exits, the
// child is read again and its new parent (this process, a subreaper here)
// is its creator in the next snapshot.
TEST(AncestorCacheTest, APeerWhoseParentExitedWalksThroughItsNewParent) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Reset {
    ~Reset() { (void)::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } reset;
  AncestorCache links(0us);
  auto middle = std::make_unique<testutil::OwnChild>(
      "/bin/sh", std::vector<std::string>{"sh", "-c", "sleep 30 & read x"});
  std::vector<int> below;
  ASSERT_TRUE(testutil::WaitUntil([&] {
    below = platform::ProcessDescendants(middle->pid());
    return below.size() == 1;
  }));
  const int peer = below[0];
  ASSERT_TRUE(testutil::WaitUntil([&] {
    auto st = platform::ReadProcessStat(peer);
    return st && st->comm == "sleep";
  }));

  HookPeer first = SnapshotHookPeerWith(links, peer);
  ASSERT_GE(first.chain.size(), 3u);
  EXPECT_EQ(first.chain[1], middle->pid());
  EXPECT_EQ(first.chain[2], ::getpid());

  // Steady: the same chain again, from the remembered links.
  const std::uint64_t hits = links.hits();
  HookPeer again = SnapshotHookPeerWith(links, peer);
  EXPECT_EQ(again.chain, first.chain);
  EXPECT_EQ(again.starts, first.starts);
  EXPECT_GE(links.hits() - hits, first.chain.size() - 1);

  // The middle process exits: the peer now descends from this process.
  middle->CloseInput();
  ASSERT_TRUE(middle->WaitZombie());
  ASSERT_TRUE(testutil::WaitUntil([&] {
    auto st = platform::ReadProcessStat(peer);
    return st && st->ppid == ::getpid();
  }));
  HookPeer after = SnapshotHookPeerWith(links, peer);
  ASSERT_GE(after.chain.size(), 2u);
  EXPECT_EQ(after.chain[1], ::getpid());
  EXPECT_EQ(std::vector<std::int64_t>(after.chain.begin() + 1, after.chain.end()),
            std::vector<std::int64_t>(first.chain.begin() + 2, first.chain.end()));
  EXPECT_EQ(after.tree_truncated, first.tree_truncated);

  // The sleeping peer was reparented to this process: end it here.
  ::kill(peer, SIGKILL);
  (void)::waitpid(peer, nullptr, 0);
}

}  // namespace
}  // namespace tovra::hookadmit
