// The heartbeat's schedule, events today, the legacy refetch rules and one
// tick against the stand-in control plane.
#include <deque>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/cloud/client.h"
#include "internal/cloud/enforcer.h"
#include "internal/controlplane/heartbeat.h"
#include "internal/crypto/device_key.h"
#include "internal/fakecloud/control_plane.h"
#include "internal/fakecloud/fakecloud.h"
#include "internal/testutil/temp_env.h"

namespace tovra::controlplane {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class FakeSender : public HeartbeatSender {
 public:
  std::deque<Result<std::optional<cloud::HeartbeatResult>>> beats;
  Result<cloud::PoliciesResult> policies = cloud::PoliciesResult{};
  std::vector<std::string> fetched_with;
  int sent = 0;
  Result<std::optional<cloud::HeartbeatResult>> Heartbeat(const cloud::HeartbeatInput&) override {
    ++sent;
    auto r = beats.front();
    if (beats.size() > 1) beats.pop_front();
    return r;
  }
  Result<cloud::PoliciesResult> FetchPoliciesWithOrg(std::string_view etag) override {
    fetched_with.emplace_back(etag);
    return policies;
  }
  bool AcceptsTamperField(std::string_view) const override { return false; }
};

// A wall time whose jitter term is zero (7.5 s into a 15 s period).
std::chrono::system_clock::time_point NoJitter() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000) + 7500ms);
}

TEST(Heartbeat, DelaysAfterFailures) {
  clock::Fake clk(NoJitter());
  HeartbeatService svc(HeartbeatDeps{.clock = &clk});
  const std::vector<std::pair<int, std::chrono::seconds>> cases = {{0, 60s}, {1, 120s}, {2, 240s}, {3, 300s}, {9, 300s}};
  for (auto [f, want] : cases) EXPECT_EQ(svc.NextDelay(f), want) << f;
  clk.SetWall(NoJitter() - 7500ms);  // the most negative jitter: -15 s
  EXPECT_EQ(svc.NextDelay(0), 45s);
}

TEST(Heartbeat, FailuresCountUntilAnAnswer) {
  clock::Fake clk(NoJitter());
  FakeSender sender;
  sender.beats = {Fail(cloud::MakeStatusError("heartbeat", 503)), Fail(Error("down")), Fail(Error("down")),
                  std::optional<cloud::HeartbeatResult>(std::nullopt)};
  std::vector<int> statuses;
  int successes = 0;
  HeartbeatDeps d;
  d.client = &sender;
  d.clock = &clk;
  d.record_failure = [&](int status, const Error&) { statuses.push_back(status); };
  d.record_success = [&] { ++successes; };
  HeartbeatService svc(d);
  int f = 0;
  for (int i = 0; i < 3; ++i) svc.Tick(f);
  EXPECT_EQ(f, 3);
  EXPECT_EQ(statuses, (std::vector<int>{503, 0, 0}));
  svc.Tick(f);  // no cloud id yet: nothing recorded, the counter stays
  EXPECT_EQ(f, 3);
  EXPECT_EQ(successes, 0);
  sender.beats = {std::optional<cloud::HeartbeatResult>(cloud::HeartbeatResult{})};
  svc.Tick(f);
  EXPECT_EQ(f, 0);
  EXPECT_EQ(successes, 1);
}

TEST(Heartbeat, EventsTodayAcrossMidnight) {
  clock::Fake clk(std::chrono::sys_days(std::chrono::year(2026) / 3 / 4) + 23h + 58min);
  std::int64_t total = 40;
  HeartbeatService svc(HeartbeatDeps{.events_enqueued = [&] { return total; }, .clock = &clk});
  EXPECT_EQ(svc.EventsToday(), 0);  // what came before the first beat is the baseline
  total = 47;
  EXPECT_EQ(svc.EventsToday(), 7);
  clk.Advance(3min);  // past 00:00 UTC
  EXPECT_EQ(svc.EventsToday(), 0);
  total = 50;
  EXPECT_EQ(svc.EventsToday(), 3);
  total = 2;  // the forwarder restarted its count
  EXPECT_EQ(svc.EventsToday(), 2);
  total = std::int64_t{1} << 40;
  EXPECT_EQ(svc.EventsToday(), 2147483647);
}

TEST(Heartbeat, LegacyRefetchRules) {
  struct Case {
    const char* name;
    std::string answer, held;
    bool confirmed, want;
  };
  const std::vector<Case> cases = {
      {"unconfirmed always fetches", "h1", "h1", false, true},
      {"same confirmed hash", "h1", "h1", true, false},
      {"empty answer hash", "", "h1", true, false},
      {"changed hash", "h2", "h1", true, true},
  };
  for (const auto& c : cases) EXPECT_EQ(PolicyRefetchNeeded(c.answer, c.held, c.confirmed), c.want) << c.name;

  testutil::TempEnv env;
  cloud::Enforcer enforcer(env.Path("data").string());
  FakeSender sender;
  HeartbeatDeps d;
  d.client = &sender;
  d.enforcer = &enforcer;
  HeartbeatService svc(d);
  // A 304 adopts nothing, so the next heartbeat fetches again.
  sender.policies = cloud::PoliciesResult{};
  svc.RefreshLegacyPolicies("h1");
  svc.RefreshLegacyPolicies("h1");
  EXPECT_EQ(sender.fetched_with, (std::vector<std::string>{"", ""}));
  EXPECT_FALSE(enforcer.HashConfirmed());
  // A list with an entity tag is adopted under the tag.
  cloud::PoliciesResult got;
  got.fetched = true;
  got.etag = "etag-7";
  sender.policies = got;
  svc.RefreshLegacyPolicies("h1");
  EXPECT_TRUE(enforcer.HashConfirmed());
  EXPECT_EQ(enforcer.Hash(), "etag-7");
  svc.RefreshLegacyPolicies("etag-7");
  EXPECT_EQ(sender.fetched_with.size(), 3u);
}

TEST(Heartbeat, PackRefreshReplacesTheLegacyRefresh) {
  FakeSender sender;
  sender.beats = {std::optional<cloud::HeartbeatResult>(cloud::HeartbeatResult{})};
  int refreshed = 0, ticks = 0;
  HeartbeatDeps d;
  d.client = &sender;
  d.refresh_policy = [&] { ++refreshed; };
  d.on_tick = [&] { ++ticks; };
  HeartbeatService svc(d);
  int f = 0;
  svc.Tick(f);
  EXPECT_EQ(refreshed, 1);
  EXPECT_EQ(ticks, 1);
  EXPECT_TRUE(sender.fetched_with.empty());
}

TEST(Heartbeat, StatedPackEnforcementIsPassedOnBeforeThePackRefresh) {
  const auto answer = [](packflag::State s) {
    cloud::HeartbeatResult r;
    r.pack_enforcement = s;
    return Result<std::optional<cloud::HeartbeatResult>>(std::optional<cloud::HeartbeatResult>(r));
  };
  FakeSender sender;
  std::vector<std::string> seen;
  HeartbeatDeps d;
  d.client = &sender;
  d.record_pack_enforcement = [&](packflag::State s) { seen.emplace_back(s.String()); };
  d.refresh_policy = [&] { seen.emplace_back("refresh"); };
  HeartbeatService svc(d);
  int f = 0;
  for (packflag::State s : {packflag::kOn, packflag::kUnstated, packflag::kOff, packflag::State(3)}) {
    sender.beats = {answer(s)};
    svc.Tick(f);
  }
  // A failed heartbeat states nothing.
  sender.beats = {Fail(Error("down"))};
  svc.Tick(f);
  EXPECT_EQ(seen, (std::vector<std::string>{"on", "refresh", "refresh", "off", "refresh", "invalid", "refresh"}));
}

TEST(Heartbeat, ATickCarriesTheMachineTokenThePostureAndTheKeyBlock) {
  testutil::TempEnv env;
  fakecloud::ControlPlane cp;
  fakecloud::ServerOptions so;
  so.tls = false;
  so.handler = cp.handler();
  auto srv = fakecloud::Server::Start(so);
  ASSERT_TRUE(srv);
  cloud::ClientOptions co;
  co.env = [](std::string_view) { return std::string(); };
  co.resolver.public_resolvers = {};
  co.resolver.cache_dir = env.Path("dns").string();
  cloud::Client client((*srv)->Origin(), "deploy", "m", co);
  auto key = crypto::GenerateKeyPair();
  ASSERT_TRUE(client.SetDeviceKey(*key));
  cp.BindKey(key->public_key);
  client.SetCloudUUID(fakecloud::ControlPlaneOptions{}.machine_id);
  client.SetOrgID(fakecloud::ControlPlaneOptions{}.org_id);
  ASSERT_TRUE(client.ExchangeAssertion());
  ClientPorts ports(client);
  HeartbeatDeps d;
  d.client = &ports;
  d.version = "9.9.9";
  d.posture = [] {
    tamper::Status s;
    s.proxy_configured = true;
    s.checked_at = "2026-01-01T00:00:00Z";
    return s;
  };
  d.device_key = [] { return std::optional<std::string>(R"({"rotation_state":"idle"})"); };
  d.refresh_policy = [] {};
  HeartbeatService svc(d);
  int f = 0;
  svc.Tick(f);
  EXPECT_EQ(f, 0);
  ASSERT_EQ(cp.heartbeats(), 1);
  EXPECT_EQ(cp.last_heartbeat_auth(), "Bearer mt-1");
  const std::string body = cp.last_heartbeat_body();
  EXPECT_THAT(body, HasSubstr(R"("tamper_status":{"proxy_configured":true,)"));
  EXPECT_THAT(body, HasSubstr(R"("device_key":{"rotation_state":"idle"})"));
  EXPECT_THAT(body, HasSubstr(R"("agent_version":"9.9.9")"));
  EXPECT_THAT(body, ::testing::Not(HasSubstr("update_channel")));
}

TEST(Heartbeat, NeverReadyMeansNoHeartbeatAndAPromptStop) {
  FakeSender sender;
  Readiness ready;
  HeartbeatService svc(HeartbeatDeps{.client = &sender, .ready = &ready});
  svc.Start();
  svc.Stop();
  EXPECT_EQ(sender.sent, 0);
}

}  // namespace
}  // namespace tovra::controlplane
