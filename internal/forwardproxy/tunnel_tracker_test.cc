#include "internal/forwardproxy/tunnel_tracker.h"

#include <gtest/gtest.h>

#include "internal/forwardproxy/testing/fake_registry.h"

namespace tovra::forwardproxy {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Fixture {
  clock::Fake clk{std::chrono::system_clock::now()};
  std::shared_ptr<testing::FakeRegistry> reg = std::make_shared<testing::FakeRegistry>();
  IdentityResolver resolver{reg};
  TunnelTracker tracker{2000, clk, false};
  IdentityPtr parent = resolver.ResolveProxyAuth("Basic Ym90");  // "bot"
  const std::string key = TrackerKey("127.0.0.1:4000", "claude-cli/2.0", "anthropic", 0);

  TunnelTracker::Resolution Connect() { return tracker.Resolve(key, parent, &resolver, "claude-cli/2.0", false); }
};

TEST(TunnelTracker, KeyForm) {
  EXPECT_EQ(TrackerKey("10.0.0.1:555", "", "", 0), "10.0.0.1:_unknown");
  EXPECT_EQ(TrackerKey("10.0.0.1:555", "curl/8", "openai", 42), "10.0.0.1:curl:openai:42");
}

TEST(TunnelTracker, FirstAndBurst) {
  Fixture f;
  TunnelTracker::Resolution r = f.Connect();
  EXPECT_EQ(r.identity, f.parent);
  EXPECT_FALSE(r.is_new);
  f.clk.Advance(milliseconds(500));
  r = f.Connect();
  EXPECT_EQ(r.identity, f.parent);
  EXPECT_FALSE(r.is_new);
}

TEST(TunnelTracker, LateTunnelIsAChild) {
  Fixture f;
  f.Connect();
  f.clk.Advance(seconds(3));
  TunnelTracker::Resolution r = f.Connect();
  EXPECT_TRUE(r.is_new);
  ASSERT_TRUE(r.identity);
  EXPECT_EQ(r.parent_agent_id, f.parent->agent_id);
  EXPECT_EQ(r.identity->source, "inferred_child");
  EXPECT_EQ(f.reg->parents[r.identity->agent_id], f.parent->agent_id);
}

TEST(TunnelTracker, SpikeAboveBaseline) {
  for (int open : {5, 4}) {
    Fixture f;
    // Learning period: three tunnels at once, then all closed again.
    for (int i = 0; i < 3; ++i) f.Connect();
    for (int i = 0; i < 3; ++i) f.tracker.Release(f.key);
    // After the learning period, tunnels in one burst.
    f.clk.Advance(seconds(11));
    f.Connect();  // rehydrates: the gap since the session ended is above the window
    f.clk.Advance(milliseconds(100));
    TunnelTracker::Resolution r;
    for (int i = 1; i < open; ++i) {
      r = f.Connect();
      f.clk.Advance(milliseconds(100));
    }
    ASSERT_EQ(f.tracker.CountsOf(f.key)->baseline, 3);
    ASSERT_EQ(f.tracker.CountsOf(f.key)->active, open);
    r = f.Connect();
    EXPECT_EQ(r.is_new, open == 5) << open;
    if (open == 5) EXPECT_EQ(r.parent_agent_id, f.parent->agent_id);
  }
}

TEST(TunnelTracker, PausesAndRelease) {
  Fixture f;
  f.Connect();
  f.tracker.Release(f.key);
  f.tracker.Release(f.key);  // more releases than tunnels
  EXPECT_EQ(f.tracker.CountsOf(f.key)->active, 0);
  f.clk.Advance(seconds(30));
  TunnelTracker::Resolution r = f.Connect();
  EXPECT_EQ(r.identity, f.parent);
  EXPECT_FALSE(r.is_new);
  f.tracker.Release(f.key);
  f.clk.Advance(std::chrono::minutes(6));
  r = f.Connect();
  EXPECT_TRUE(r.is_new);
  ASSERT_TRUE(r.identity);
  EXPECT_NE(r.identity, f.parent);
  EXPECT_EQ(f.tracker.ParentIdentity(f.key), r.identity);
}

TEST(TunnelTracker, ModelSplit) {
  Fixture f;
  f.Connect();
  EXPECT_FALSE(f.tracker.DetectModelSplit(f.key, "t1", "").split);  // empty never splits (and sets nothing)
  EXPECT_FALSE(f.tracker.DetectModelSplit(f.key, "t1", "claude-opus").split);
  EXPECT_FALSE(f.tracker.DetectModelSplit(f.key, "t1", "claude-opus").split);
  TunnelTracker::Split s = f.tracker.DetectModelSplit(f.key, "t2", "Claude-Opus");
  EXPECT_TRUE(s.split);
  EXPECT_EQ(s.parent, f.parent);
  EXPECT_EQ(s.parent_model, "claude-opus");
  EXPECT_FALSE(f.tracker.DetectModelSplit(f.key, "t2", "claude-haiku").split);
  EXPECT_FALSE(f.tracker.DetectModelSplit(f.key, "t3", "").split);
  EXPECT_FALSE(f.tracker.DetectModelSplit("no-such-key", "t", "m").split);
  EXPECT_EQ(f.tracker.NextChildNumber(f.key), 1);
  EXPECT_TRUE(IsModelDivergence("a", "A"));
  EXPECT_FALSE(IsModelDivergence("", "A"));
}

TEST(TunnelTracker, CleanupAndBound) {
  Fixture f;
  f.Connect();
  f.tracker.Release(f.key);
  f.tracker.Resolve("other", nullptr, &f.resolver, "", false);  // still open
  f.clk.Advance(std::chrono::minutes(61));
  f.tracker.Cleanup();
  EXPECT_FALSE(f.tracker.CountsOf(f.key));
  EXPECT_TRUE(f.tracker.CountsOf("other"));
  for (int i = 0; i < 5000; ++i) f.tracker.Resolve("k" + std::to_string(i), nullptr, nullptr, "", false);
  EXPECT_EQ(f.tracker.Keys(), TunnelTracker::kMaxKeys);
}

TEST(TunnelTracker, CleanupTaskStops) {
  TunnelTracker t(0, clock::System(), true);
  t.Stop();
  t.Stop();
}

}  // namespace
}  // namespace tovra::forwardproxy
