#include "internal/daemon/causal_links.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/clock/clock.h"

namespace tovra::daemon {
namespace {

using namespace std::chrono;

class CausalLinksTest : public ::testing::Test {
 protected:
  CausalLinksTest() : clock_(sys_days{year{2025} / 3 / 10}), links_(&clock_) {}
  clock::Fake clock_;
  CausalLinks links_;
};

TEST_F(CausalLinksTest, RequestLinkAgesOutAfterTenMinutes) {
  links_.CausalSet("sess-1", "ev-1");
  clock_.Advance(minutes(10));
  EXPECT_EQ(links_.CausalGet("sess-1"), "ev-1");
  clock_.Advance(nanoseconds(1));
  EXPECT_EQ(links_.CausalGet("sess-1"), "");
  EXPECT_EQ(links_.CausalGet("other"), "");
  links_.CausalSet("sess-1", "ev-2");
  EXPECT_EQ(links_.CausalGet("sess-1"), "ev-2");
}

TEST_F(CausalLinksTest, RequestMapPrunesByAgeOnceAt200AndStaysBounded) {
  for (int i = 0; i < 199; ++i) links_.CausalSet("s" + std::to_string(i), "e");
  clock_.Advance(minutes(11));
  links_.CausalSet("young", "e");  // 200 now; no prune below the mark
  EXPECT_EQ(links_.RequestLinkCount(), 200u);
  links_.CausalSet("next", "e");  // at 200: the 199 stale ones go
  EXPECT_EQ(links_.RequestLinkCount(), 2u);

  // All fresh: the map grows past 200 but never past its hard bound, and the
  // oldest link is the one that gives way.
  for (std::size_t i = 0; i < kRequestMaxEntries + 10; ++i) {
    clock_.Advance(nanoseconds(1));
    links_.CausalSet("k" + std::to_string(i), "e" + std::to_string(i));
  }
  EXPECT_EQ(links_.RequestLinkCount(), kRequestMaxEntries);
  EXPECT_EQ(links_.CausalGet("k0"), "");
  EXPECT_EQ(links_.CausalGet("k" + std::to_string(kRequestMaxEntries + 9)), "e" + std::to_string(kRequestMaxEntries + 9));
}

TEST_F(CausalLinksTest, OverlongKeysAndEventIDsAreNotStored) {
  const std::string long_key(kMaxCausalKeyBytes + 1, 'k');
  links_.CausalSet(long_key, "ev");
  EXPECT_EQ(links_.CausalGet(long_key), "");
  links_.CausalSet("k", std::string(kMaxCausalEventIDBytes + 1, 'e'));
  EXPECT_EQ(links_.CausalGet("k"), "");
  links_.CausalSet("", "ev");
  EXPECT_EQ(links_.RequestLinkCount(), 0u);
  links_.ToolCausalSet(7, std::string(kMaxCausalEventIDBytes + 1, 'e'));
  links_.ToolCausalSet(0, "ev");
  links_.ToolCausalSet(-3, "ev");
  links_.ToolCausalSet(8, "");
  EXPECT_EQ(links_.ToolLinkCount(), 0u);
  EXPECT_FALSE(links_.ToolCausalSetIfAbsent(7, std::string(kMaxCausalEventIDBytes + 1, 'e')).stored);
}

TEST_F(CausalLinksTest, FullToolMapEvictsOldestProxyAndRefusesHookWrites) {
  for (int pid = 1; pid <= 2048; ++pid) {
    links_.ToolCausalSet(pid, "p" + std::to_string(pid));
    clock_.Advance(milliseconds(1));
  }
  links_.ToolCausalSet(5000, "new");
  EXPECT_EQ(links_.ToolLinkCount(), 2048u);
  EXPECT_EQ(links_.ToolCausalLookup(1), "");  // the oldest proxy link went
  EXPECT_EQ(links_.ToolCausalLookup(2), "p2");

  EXPECT_FALSE(links_.ToolCausalSetIfAbsent(2, "h2").stored);  // a fresh proxy link blocks
  // A new pid needs room; the map is full of fresh links and the hook lane never evicts.
  const auto full = links_.ToolCausalSetIfAbsent(3000, "h3000");
  EXPECT_FALSE(full.stored);
  EXPECT_TRUE(full.full);
  EXPECT_EQ(full.existing, CausalLane::kNone);
}

TEST_F(CausalLinksTest, HookEntryIsEvictedBeforeOlderProxyEntries) {
  links_.ToolCausalSetIfAbsent(1, "hook-1");  // hook entry, the oldest
  for (int pid = 2; pid <= 2048; ++pid) {
    clock_.Advance(milliseconds(1));
    links_.ToolCausalSet(pid, "p");
  }
  // Make the hook entry the youngest: rewrite it with a hook link.
  clock_.Advance(milliseconds(1));
  EXPECT_TRUE(links_.ToolCausalSetIfAbsent(1, "hook-1b").stored);  // replaces its own hook entry
  links_.ToolCausalSet(9999, "new");
  EXPECT_EQ(links_.ToolCausalLookup(1), "");
  EXPECT_EQ(links_.ToolCausalLookup(2), "p");
  EXPECT_EQ(links_.ToolCausalLookup(9999), "new");
}

TEST_F(CausalLinksTest, FullMapWithStaleLinksMakesRoomByAge) {
  for (int pid = 1; pid <= 2048; ++pid) links_.ToolCausalSet(pid, "p");
  clock_.Advance(minutes(5) + nanoseconds(1));
  const auto r = links_.ToolCausalSetIfAbsent(4242, "h");
  EXPECT_TRUE(r.stored);
  EXPECT_EQ(links_.ToolLinkCount(), 1u);
}

TEST_F(CausalLinksTest, ProxyLinkBlocksHookLaneUntilStale) {
  links_.ToolCausalSet(42, "proxy-ev");
  auto r = links_.ToolCausalSetIfAbsent(42, "hook-ev");
  EXPECT_FALSE(r.stored);
  EXPECT_EQ(r.existing, CausalLane::kProxy);
  EXPECT_FALSE(r.full);
  EXPECT_EQ(links_.ToolCausalLookup(42), "proxy-ev");
  clock_.Advance(minutes(5) + nanoseconds(1));
  EXPECT_EQ(links_.ToolCausalLookup(42), "");
  r = links_.ToolCausalSetIfAbsent(42, "hook-ev");
  EXPECT_TRUE(r.stored);
  EXPECT_EQ(r.existing, CausalLane::kHook);
  EXPECT_EQ(links_.ToolCausalLookup(42), "hook-ev");
  // The proxy lane always wins over a hook link.
  links_.ToolCausalSet(42, "proxy-2");
  EXPECT_EQ(links_.ToolCausalLookup(42), "proxy-2");
}

TEST_F(CausalLinksTest, ToolGetFallsBackToTheTrustedRoot) {
  links_.ToolCausalSet(100, "root-ev");
  int asked = 0;
  auto root_of = [&](std::int64_t pid) -> std::optional<std::int64_t> {
    ++asked;
    if (pid == 101) return 100;
    if (pid == 102) return 102;
    return std::nullopt;
  };
  EXPECT_EQ(links_.ToolCausalGet(101, root_of), "root-ev");
  EXPECT_EQ(links_.ToolCausalGet(102, root_of), "");
  EXPECT_EQ(links_.ToolCausalGet(103, root_of), "");
  EXPECT_EQ(links_.ToolCausalGet(100, root_of), "root-ev");
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(links_.ToolCausalGet(101, nullptr), "");
}

TEST(CausalKeysTest, SessionKeyAndCloudSessionID) {
  EXPECT_EQ(CausalSessionKey("", 0), "");
  EXPECT_EQ(CausalSessionKey("", -5), "");
  EXPECT_EQ(CausalSessionKey("", 42), "pid:42");
  EXPECT_EQ(CausalSessionKey("abc", 42), "abc");

  auto tracker = [](std::int64_t pid) -> std::optional<std::string> {
    if (pid == 7) return std::string("tracked-uuid");
    return std::nullopt;
  };
  auto uuid_of = [](std::string_view name) { return "uuid(" + std::string(name) + ")"; };
  EXPECT_EQ(ResolveCloudSessionID(tracker, uuid_of, 7, "named", "fb"), "tracked-uuid");
  EXPECT_EQ(ResolveCloudSessionID(tracker, uuid_of, 8, "named", "fb"), "uuid(named)");
  EXPECT_EQ(ResolveCloudSessionID(tracker, uuid_of, 8, "", "fb"), "fb");
  EXPECT_EQ(ResolveCloudSessionID(nullptr, uuid_of, 7, "", "fb"), "fb");
  EXPECT_EQ(ResolveCloudSessionID(tracker, uuid_of, 0, "", "fb"), "fb");
  EXPECT_EQ(CausalLaneName(CausalLane::kProxy), "proxy");
  EXPECT_EQ(CausalLaneName(CausalLane::kHook), "hook");
  EXPECT_EQ(CausalLaneName(static_cast<CausalLane>(9)), "unknown");
}

}  // namespace
}  // namespace tovra::daemon
