#include "internal/daemon/container_network_wiring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/log/log.h"

namespace tovra::daemon {
namespace {

using ::testing::HasSubstr;

std::unique_ptr<forwardproxy::Proxy> NewProxy() {
  forwardproxy::Options opts;
  opts.port = 0;
  opts.threads = 1;
  opts.profile = std::string(forwardproxy::kProfileContainer);
  forwardproxy::DiscoveryEnv env = forwardproxy::ProcessDiscoveryEnv();
  env.getenv = [](std::string_view) { return std::string(); };
  opts.discovery_env = env;
  auto p = forwardproxy::Proxy::New(std::move(opts));
  return p ? std::move(*p) : nullptr;
}

std::string Logs() {
  std::string all;
  for (const auto& l : log::RecentLines(200)) all += l + "\n";
  return all;
}

// Outside a container run the hub holds the component with no record: the
// pack's posture changes nothing, its egress settings still install.
TEST(ContainerPackWiring, OutsideARunTheEgressInstallsAndThePostureIsANoOp) {
  log::ResetForTesting();
  auto proxy = NewProxy();
  ASSERT_TRUE(proxy);
  DaemonParts parts;
  DaemonBuild b;
  WireContainerNetwork(parts, b, *proxy, "");
  ASSERT_TRUE(parts.container_network);
  EXPECT_FALSE(parts.container_network->Snapshot().exists);
  packwire::Pack pack;
  packwire::ContainerSection c;
  c.egress_mode = "allowlist";
  c.egress_allow = {{"example.org", {443}}};
  c.private_networks = "restrict";
  c.private_cidrs = {"198.18.0.0/24"};
  pack.container = c;
  ASSERT_TRUE(ApplyContainerPack(parts, *proxy, pack));
  EXPECT_TRUE(proxy->AllowPrivate().empty());
  EXPECT_EQ(proxy->CurrentEgress().mode, "allowlist");
  ASSERT_EQ(proxy->CurrentEgress().allow.size(), 1u);
  EXPECT_EQ(proxy->CurrentEgress().allow[0].ports, std::vector<int>{443});
  EXPECT_THAT(Logs(), HasSubstr("admits no LLM provider host"));
  RetryContainerKernelRules(parts);
}

// In a container run the posture reaches the gate; an invalid one refuses
// the pack and leaves the egress settings as they were.
TEST(ContainerPackWiring, InARunThePostureReachesTheGateAndABadOneRefusesThePack) {
  log::ResetForTesting();
  auto proxy = NewProxy();
  DaemonParts parts;
  DaemonBuild b;
  b.run_mode = true;
  WireContainerNetwork(parts, b, *proxy, "");
  ASSERT_TRUE(parts.container_network->Snapshot().exists);
  packwire::Pack pack;
  packwire::ContainerSection c;
  c.egress_mode = "observe";
  c.private_networks = "restrict";
  c.private_cidrs = {"198.18.0.10/24"};
  pack.container = c;
  ASSERT_TRUE(ApplyContainerPack(parts, *proxy, pack));
  ASSERT_EQ(proxy->AllowPrivate().size(), 1u);
  EXPECT_EQ(netaddr::ToString(proxy->AllowPrivate()[0]), "198.18.0.0/24");

  c.egress_mode = "allowlist";
  c.egress_allow = {{"api.anthropic.com", {}}};
  c.private_cidrs = {"169.254.169.254/32"};
  pack.container = c;
  auto st = ApplyContainerPack(parts, *proxy, pack);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("container pack: private-network policy: 169.254.169.254/32 overlaps"));
  EXPECT_THAT(st.error().Text(), HasSubstr("; refusing the pack"));
  EXPECT_EQ(proxy->CurrentEgress().mode, "observe");
  EXPECT_EQ(netaddr::ToString(proxy->AllowPrivate()[0]), "198.18.0.0/24");

  c.private_cidrs = {"198.18.0.0/24"};
  pack.container = c;
  ASSERT_TRUE(ApplyContainerPack(parts, *proxy, pack));
  EXPECT_THAT(Logs(), HasSubstr("container pack: egress allowlist admits the LLM provider host(s) api.anthropic.com"));
}

}  // namespace
}  // namespace tovra::daemon
