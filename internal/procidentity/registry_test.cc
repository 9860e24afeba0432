#include "internal/procidentity/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovra::procidentity {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Fixture {
  clock::Fake clk{std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
  std::function<bool(std::int64_t)> alive = [](std::int64_t) { return true; };
  Registry reg{[this](std::int64_t p) { return alive(p); }, clk};

  void Root(std::int64_t pid, std::int64_t version = 0, std::string platform = "claude-code") {
    reg.Register(pid, version, 1, "/usr/bin/agent", "sig", "team", std::move(platform), "code_signing");
  }
};

TEST(RegistryTest, ConfidenceAndRootsByMatchReason) {
  struct Case {
    std::string platform, reason;
    double confidence;
    bool root;
  };
  const std::vector<Case> cases = {
      {"codex", "code_signing", 1.0, true},     {"codex", "process_path", 0.8, true},
      {"codex", "child_inherit", 0.6, false},   {"codex", "parent_is_agent", 0.5, false},
      {"codex", "script_rule", 0.5, true},      {"", "code_signing", 1.0, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto id = f.reg.Register(10, 0, 1, "/bin/x", "", "", c.platform, c.reason);
    EXPECT_DOUBLE_EQ(id->Confidence, c.confidence) << c.reason;
    EXPECT_EQ(id->IsAgentRoot, c.root) << c.platform << "/" << c.reason;
    EXPECT_EQ(f.reg.RootAncestor(10), std::make_pair(std::int64_t{0}, false));
  }
}

TEST(RegistryTest, NewerIncarnationReplacesOlderKey) {
  Fixture f;
  f.Root(100, 1);
  f.Root(100, 2);
  f.reg.RegisterChild(200, 100);
  EXPECT_EQ(f.reg.Count(), 1u);
  EXPECT_FALSE(f.reg.LookupByKey({100, 1}));
  EXPECT_EQ(f.reg.LookupOwn(100)->Key.PIDVersion, 2);

  f.reg.Deregister(100, 1);
  ASSERT_TRUE(f.reg.LookupOwn(100));
  EXPECT_EQ(f.reg.Lookup(200)->Key.PID, 100);
  f.reg.Deregister(100, 0);
  EXPECT_FALSE(f.reg.LookupOwn(100));
  EXPECT_EQ(f.reg.Sizes().ByKey, 0u);
  EXPECT_EQ(f.reg.Sizes().DeregisterCalls, 2u);
}

TEST(RegistryTest, ForkEdgesAndRoots) {
  Fixture f;
  f.Root(100);
  f.reg.RegisterChild(100, 50);  // a registered root is never someone's child
  EXPECT_EQ(f.reg.RootAncestor(100), std::make_pair(std::int64_t{0}, false));

  f.reg.RegisterChild(101, 100);
  f.reg.RegisterChild(102, 101);
  EXPECT_EQ(f.reg.RootAncestor(102), std::make_pair(std::int64_t{100}, true));
  EXPECT_EQ(f.reg.Lookup(102)->Key.PID, 100);
  EXPECT_FALSE(f.reg.LookupOwn(102));
  EXPECT_TRUE(f.reg.IsDescendantOf(102, 100));
  EXPECT_FALSE(f.reg.IsDescendantOf(100, 102));
  EXPECT_FALSE(f.reg.IsDescendantOf(102, 102));

  // A fork from an unseen process records that process as the root.
  f.reg.RegisterChild(301, 300);
  EXPECT_EQ(f.reg.RootAncestor(301), std::make_pair(std::int64_t{300}, true));
  EXPECT_FALSE(f.reg.Lookup(301));

  f.reg.EnrichFromProxy(101, "m", "p");  // no identity of its own: nothing
  f.reg.EnrichFromProxy(100, "claude-x", "");
  f.reg.EnrichFromProxy(100, "", "anthropic");
  EXPECT_EQ(f.reg.LookupOwn(100)->Model, "claude-x");
  EXPECT_EQ(f.reg.LookupOwn(100)->Provider, "anthropic");
}

TEST(RegistryTest, DescentWalkStopsOnCyclesAndLongChains) {
  Fixture f;
  f.reg.RegisterChild(2, 3);
  f.reg.RegisterChild(3, 2);
  EXPECT_FALSE(f.reg.IsDescendantOf(2, 99));
  for (std::int64_t p = 1000; p < 1070; ++p) f.reg.RegisterChild(p + 1, p);
  EXPECT_TRUE(f.reg.IsDescendantOf(1064, 1000));
  EXPECT_FALSE(f.reg.IsDescendantOf(1065, 1000));
}

TEST(RegistryTest, ParentEdgeCapRefusesButKeepsRoots) {
  Fixture f;
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(Registry::kParentsCap); ++i) {
    f.reg.RegisterChild(10'000 + i, 5);
  }
  f.reg.RegisterChild(99'999, 5);
  auto s = f.reg.Sizes();
  EXPECT_EQ(s.Parents, Registry::kParentsCap);
  EXPECT_EQ(s.ParentEdgesRefused, 1u);
  EXPECT_EQ(f.reg.RootAncestor(99'999), std::make_pair(std::int64_t{5}, true));
}

TEST(RegistryTest, ChildrenStopAtTheirCeilingOldestFirst) {
  Fixture f;
  const auto n = static_cast<std::int64_t>(Registry::kChildrenCeiling);
  for (std::int64_t i = 0; i < n + 10; ++i) f.reg.RegisterChild(100'000 + i, 7);
  auto s = f.reg.Sizes();
  EXPECT_EQ(s.Children, Registry::kChildrenCeiling);
  EXPECT_EQ(s.ChildrenEvicted, 10u);
  EXPECT_FALSE(f.reg.RootAncestor(100'000).second);
  EXPECT_TRUE(f.reg.RootAncestor(100'010).second);
}

TEST(RegistryTest, LiveIdentitiesOverCapAreKeptUpToTheCeiling) {
  Fixture f;
  const auto cap = static_cast<std::int64_t>(Registry::kIdentitiesCap);
  for (std::int64_t i = 1; i <= cap + 2; ++i) f.Root(i);
  auto s = f.reg.Sizes();
  EXPECT_EQ(s.ByKey, Registry::kIdentitiesCap + 2);
  EXPECT_EQ(s.IdentitiesEvicted, 0u);
  EXPECT_EQ(s.IdentitiesKeptLive, 2u * Registry::kEvictionBatch);
  EXPECT_EQ(f.reg.Sweep(), 0u);

  const auto ceiling = static_cast<std::int64_t>(Registry::kIdentitiesCeiling);
  for (std::int64_t i = cap + 3; i <= ceiling + 5; ++i) f.Root(i);
  s = f.reg.Sizes();
  EXPECT_EQ(s.ByKey, Registry::kIdentitiesCeiling);
  EXPECT_EQ(s.ByPID, Registry::kIdentitiesCeiling);
  EXPECT_EQ(s.IdentitiesEvicted, 5u);
  EXPECT_EQ(s.IdentitiesCap, Registry::kIdentitiesCap);
}

TEST(RegistryTest, DeadIdentitiesOverCapAreEvicted) {
  Fixture f;
  f.alive = [](std::int64_t pid) { return pid > 10; };
  const auto cap = static_cast<std::int64_t>(Registry::kIdentitiesCap);
  for (std::int64_t i = 1; i <= cap + 1; ++i) f.Root(i);
  EXPECT_EQ(f.reg.Sizes().ByKey, Registry::kIdentitiesCap);
  EXPECT_EQ(f.reg.Sizes().IdentitiesEvicted, 1u);
  EXPECT_FALSE(f.reg.LookupOwn(1));
}

TEST(RegistryTest, SweepRemovesOnlyWhatIsDead) {
  Fixture f;
  f.Root(1);
  f.Root(2);
  f.reg.RegisterChild(3, 2);
  EXPECT_EQ(f.reg.SweepDead([](std::int64_t pid) { return pid != 2; }), 1u);
  EXPECT_FALSE(f.reg.LookupOwn(2));
  EXPECT_EQ(f.reg.Sizes().IdentitiesSwept, 1u);
  EXPECT_EQ(f.reg.SweepDead([](std::int64_t) { return true; }), 0u);
}

TEST(RegistryTest, PlatformsAndSizesJSON) {
  Fixture f;
  EXPECT_THAT(f.reg.Platforms(), IsEmpty());
  f.Root(1, 0, "codex");
  f.Root(2, 0, "claude-code");
  f.Root(3, 0, "codex");
  f.Root(4, 0, "");
  EXPECT_THAT(f.reg.Platforms(), ElementsAre("claude-code", "codex"));
  EXPECT_EQ(SizesJSON(Registry().Sizes()),
            R"({"by_pid":0,"by_key":0,"identities_cap":65536,"identities_evicted":0,"identities_kept_live":0,)"
            R"("identities_swept":0,"register_calls":0,"deregister_calls":0,"children":0,"children_evicted":0,)"
            R"("parents":0,"parents_cap":8192,"parent_edges_refused":0})");
}

}  // namespace
}  // namespace tovra::procidentity
