#include "internal/budget/meter.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/budget/health_json.h"
#include "internal/budget/meter_test_peer.h"
#include "internal/clock/clock.h"
#include "internal/cloud/wire_size.h"
#include "internal/testutil/temp_env.h"

namespace tovra::budget {
namespace {

using namespace std::chrono;
using Peer = MeterTestPeer;

constexpr int kDailyRows = 0, kDailyBytes = 1, kHourlyRows = 2, kHourlyBytes = 3;

WallTime At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{mo} / day{d}} + hours(h) + minutes(mi) + seconds(s);
}

cloud::TovraEvent Ev(std::string action_type) {
  cloud::TovraEvent e;
  e.schema_version = cloud::kSchemaVersion;
  e.event_id = "0190f5a8-0000-7000-8000-000000000001";
  e.org_id = "org";
  e.source = "test";
  e.timestamp = cloud::EventTime::FromTimePoint(At(2025, 3, 10, 12, 0, 0));
  e.action_type = std::move(action_type);
  return e;
}

std::int64_t Size(const cloud::TovraEvent& e) {
  const cloud::WireSize s = cloud::WireBytes(e, "");
  EXPECT_TRUE(s.exact);
  return s.bytes;
}

class MeterTest : public ::testing::Test {
 protected:
  MeterTest() : clock_(At(2025, 3, 10, 12, 30, 0)) {}
  std::unique_ptr<Meter> Make() { return std::make_unique<Meter>(MeterOptions{.clock = &clock_}); }
  clock::Fake clock_;
};

TEST_F(MeterTest, FreshMeterStartsAtHalfAndOK) {
  auto m = Make();
  const Health h = m->GetHealth();
  EXPECT_EQ(h.mode, "shadow");
  EXPECT_EQ(h.state, "OK");
  EXPECT_EQ(h.state_since, At(2025, 3, 10, 12, 30, 0));
  EXPECT_TRUE(h.shedding_classes.empty());
  EXPECT_EQ(h.allowance_rows, 60000);
  EXPECT_EQ(h.allowance_bytes, 150000000);
  EXPECT_THAT(h.budgeted_classes, ::testing::ElementsAre("C2b", "C3", "C4"));
  EXPECT_TRUE(h.resets_continuous);
  EXPECT_DOUBLE_EQ(h.buckets.daily.rows, 30000);
  EXPECT_DOUBLE_EQ(h.buckets.daily.rows_capacity, 60000);
  EXPECT_DOUBLE_EQ(h.buckets.daily.bytes, 75000000);
  EXPECT_DOUBLE_EQ(h.buckets.daily.bytes_capacity, 150000000);
  EXPECT_DOUBLE_EQ(h.buckets.hourly.rows, 7500);
  EXPECT_DOUBLE_EQ(h.buckets.hourly.rows_capacity, 15000);
  EXPECT_DOUBLE_EQ(h.buckets.hourly.bytes, 18750000);
  EXPECT_DOUBLE_EQ(h.buckets.hourly.bytes_capacity, 37500000);
  ASSERT_TRUE(h.reset.has_value());
  EXPECT_EQ(h.reset->reason, "not_persisted");
  EXPECT_FALSE(h.restored.has_value());
  EXPECT_EQ(h.rows_metered_total, 0u);
  EXPECT_EQ(h.used_by_class.size(), 8u);
  for (const auto& [cls, u] : h.used_by_class) EXPECT_EQ(u.since_boot, Counts{}) << cls;
  EXPECT_EQ(h.would_shed_by_class_step.at("C4").step, "coarsened");
  EXPECT_EQ(h.would_shed_by_class_step.at("C3").step, "folded");
  EXPECT_EQ(h.would_shed_by_class_step.at("C2b").step, "folded");
  EXPECT_EQ(h.refused_by.size(), 4u);
  EXPECT_FALSE(h.last_shed_at.has_value());
  EXPECT_EQ(h.by_rule.size(), kRuleCount);
  EXPECT_EQ(h.size_fallback.bytes_each, 65536);
  EXPECT_EQ(h.not_computed.size(), 12u);
  EXPECT_FALSE(h.persistence.enabled);
  EXPECT_EQ(h.boot_id.size(), 36u);
  EXPECT_EQ(h.boot_id[14], '4');
  EXPECT_EQ(h.day_index, 20157);
  EXPECT_EQ(h.hour_index, 20157 * 24 + 12);
}

TEST_F(MeterTest, AdmittedEventChargesAllFourBuckets) {
  auto m = Make();
  const cloud::TovraEvent e = Ev("FILE_WRITE");
  const cloud::TovraEvent before = e;
  const double bytes = static_cast<double>(Size(e));
  m->Observe(e);
  EXPECT_EQ(e, before);
  EXPECT_DOUBLE_EQ(Peer::Level(*m, kDailyRows), 29999);
  EXPECT_DOUBLE_EQ(Peer::Level(*m, kDailyBytes), 75000000 - bytes);
  EXPECT_DOUBLE_EQ(Peer::Level(*m, kHourlyRows), 7499);
  EXPECT_DOUBLE_EQ(Peer::Level(*m, kHourlyBytes), 18750000 - bytes);
  const Health h = m->GetHealth();
  EXPECT_EQ(h.used_by_class.at("C3").since_boot, (Counts{1, static_cast<std::uint64_t>(bytes)}));
  EXPECT_EQ(h.used_by_class.at("C3").day, h.used_by_class.at("C3").since_boot);
  EXPECT_EQ(h.by_rule[static_cast<int>(Rule::kFileMutation)].since_boot.rows, 1u);
  EXPECT_EQ(h.rows_metered_total, 1u);
  EXPECT_EQ(h.state, "OK");
}

TEST_F(MeterTest, LowDailyRowsRefusesByReserveOrder) {
  auto m = Make();
  Peer::SetLevel(*m, kDailyRows, 60000 * 0.125);
  const cloud::TovraEvent c3 = Ev("PROCESS_EXEC");
  m->Observe(c3);
  EXPECT_EQ(Peer::State(*m), "CAPPED");
  EXPECT_DOUBLE_EQ(Peer::Level(*m, kDailyRows), 7500);  // a refusal charges nothing
  m->Observe(Ev("API_CALL"));                          // C2b: reserve 0
  EXPECT_DOUBLE_EQ(Peer::Level(*m, kDailyRows), 7499);
  m->Observe(Ev("NET_ACTIVITY_SUMMARY"));  // C4
  const Health h = m->GetHealth();
  EXPECT_EQ(h.state, "CAPPED");
  EXPECT_EQ(h.refused_by.at("daily_rows"), 2u);
  EXPECT_EQ(h.refused_by.at("hourly_rows"), 0u);
  const ShedUse& s3 = h.would_shed_by_class_step.at("C3");
  EXPECT_EQ(s3.since_boot.rows, 1u);
  EXPECT_EQ(s3.day_by_reason.at("daily").rows, 1u);
  EXPECT_EQ(s3.day_by_reason.at("hourly").rows, 0u);
  EXPECT_EQ(s3.since_boot.bytes, static_cast<std::uint64_t>(Size(c3)));
  EXPECT_EQ(h.would_shed_by_class_step.at("C4").day.rows, 1u);
  EXPECT_EQ(h.would_shed_by_class_step.at("C2b").day.rows, 0u);
  // Refused events are still metered as used.
  EXPECT_EQ(h.used_by_class.at("C3").since_boot.rows, 1u);
  EXPECT_THAT(h.shedding_classes, ::testing::ElementsAre("C4", "C3"));
  ASSERT_TRUE(h.last_shed_at.has_value());
  EXPECT_EQ(*h.last_shed_at, At(2025, 3, 10, 12, 30, 0));
}

TEST_F(MeterTest, HourlyBucketRefusesWithHourlyStep) {
  auto m = Make();
  Peer::SetLevel(*m, kHourlyBytes, 100);
  m->Observe(Ev("FILE_DELETE"));
  const Health h = m->GetHealth();
  EXPECT_EQ(h.refused_by.at("hourly_bytes"), 1u);
  EXPECT_EQ(h.would_shed_by_class_step.at("C3").day_by_reason.at("hourly").rows, 1u);
}

TEST_F(MeterTest, UnbudgetedClassesAreNeverChargedNorEvaluate) {
  auto m = Make();
  Peer::SetLevel(*m, kDailyRows, 60000 * 0.3);  // would be BURSTING once evaluated
  const std::vector<std::string> types{"DIVERGENCE_DETECTED", "SUBAGENT_SPAWN", "LLM_USER_PROMPT",
                                       "FILE_READ", "PROCESS_FORK", "SOMETHING_NEW"};
  for (int i = 0; i < 200; ++i) {
    for (const std::string& t : types) m->Observe(Ev(t));
  }
  EXPECT_DOUBLE_EQ(Peer::Level(*m, kDailyRows), 18000);
  EXPECT_DOUBLE_EQ(Peer::Level(*m, kDailyBytes), 75000000);
  EXPECT_DOUBLE_EQ(Peer::Level(*m, kHourlyRows), 7500);
  EXPECT_EQ(Peer::State(*m), "OK");
  EXPECT_EQ(m->GetHealth().rows_metered_total, 1200u);
}

TEST_F(MeterTest, UnclassifiedTallyIsBoundedInKeysAndKeyLength) {
  auto m = Make();
  auto with_session = [](std::string se) {
    auto e = Ev("FILE_WRITE");
    e.session_event = std::move(se);
    return e;
  };
  m->Observe(with_session("session_pause"));
  m->Observe(Ev("MYSTERY"));
  m->Observe(Ev("EVENT_DROPPED"));
  m->Observe(Ev(""));
  m->Observe(Ev(std::string(1000, 'X')));
  for (int i = 0; i < 27; ++i) m->Observe(Ev("KIND_" + std::to_string(i)));  // 32 keys now
  m->Observe(Ev("KIND_33"));
  m->Observe(Ev("KIND_34"));
  m->Observe(Ev("MYSTERY"));
  const Health h = m->GetHealth();
  const auto& types = h.unclassified.action_types;
  EXPECT_EQ(types.size(), 32u);
  EXPECT_EQ(types.at("session_event=session_pause"), 1u);
  EXPECT_EQ(types.at("MYSTERY"), 2u);
  EXPECT_EQ(types.at("EVENT_DROPPED"), 1u);
  EXPECT_EQ(types.at("(empty)"), 1u);
  EXPECT_EQ(types.at(std::string(kMaxUnclassifiedKeyBytes, 'X')), 1u);
  EXPECT_FALSE(types.contains("KIND_33"));
  EXPECT_EQ(h.unclassified.other, 2u);
  EXPECT_EQ(h.unclassified.rows, 35u);
}

TEST_F(MeterTest, UnsizableEventIsChargedTheFallback) {
  auto m = Make();
  auto e = Ev("FILE_WRITE");
  e.deviation_score = std::numeric_limits<double>::quiet_NaN();
  m->Observe(e);
  EXPECT_DOUBLE_EQ(Peer::Level(*m, kDailyBytes), 75000000 - 65536);
  const Health h = m->GetHealth();
  EXPECT_EQ(h.size_fallback.events, 1u);
  EXPECT_EQ(h.used_by_class.at("C3").since_boot.bytes, 65536u);
  EXPECT_EQ(m->GetHeartbeat().size_fallbacks, 1u);
}

TEST_F(MeterTest, MidnightUTCClearsTheDayWindowOnly) {
  testutil::TempEnv env;
  env.SetEnv("TZ", "Asia/Tokyo");  // local midnight is elsewhere; the day is UTC's
  tzset();
  clock::Fake clk(At(2025, 3, 10, 23, 59, 30));
  Meter m(MeterOptions{.clock = &clk});
  const auto e = Ev("FILE_WRITE");
  const double bytes = static_cast<double>(Size(e));
  m.Observe(e);
  const std::int64_t day0 = m.GetHealth().day_index;
  EXPECT_EQ(day0, duration_cast<days>(At(2025, 3, 10, 0, 0, 0).time_since_epoch()).count());
  clk.Advance(seconds(60));
  m.Observe(e);
  const Health h = m.GetHealth();
  EXPECT_EQ(h.day_index, day0 + 1);
  EXPECT_EQ(h.used_by_class.at("C3").day.rows, 1u);
  EXPECT_EQ(h.used_by_class.at("C3").hour.rows, 1u);
  EXPECT_EQ(h.used_by_class.at("C3").since_boot.rows, 2u);
  // Continuous refill, no reset at midnight: 60 s at 60000 rows a day.
  EXPECT_NEAR(h.buckets.daily.rows, 30000 - 2 + 60 * 60000.0 / 86400, 1e-6);
  EXPECT_NEAR(h.buckets.daily.bytes, 75000000 - 2 * bytes + 60 * 150000000.0 / 86400, 1e-3);
  env.UnsetEnv("TZ");
  tzset();
}

TEST_F(MeterTest, HourBoundaryClearsTheHourWindowOnly) {
  clock::Fake clk(At(2025, 3, 10, 12, 59, 50));
  Meter m(MeterOptions{.clock = &clk});
  m.Observe(Ev("FILE_WRITE"));
  clk.Advance(seconds(20));
  m.Observe(Ev("FILE_WRITE"));
  const Health h = m.GetHealth();
  EXPECT_EQ(h.hour_index, 20157 * 24 + 13);
  EXPECT_EQ(h.used_by_class.at("C3").hour.rows, 1u);
  EXPECT_EQ(h.used_by_class.at("C3").day.rows, 2u);
}

TEST_F(MeterTest, WallClockSetBackKeepsWindowsAndRefillsByMonotonicTime) {
  auto m = Make();
  m->Observe(Ev("FILE_WRITE"));
  const Health before = m->GetHealth();
  clock_.SetWall(At(2025, 3, 10, 10, 0, 0));  // two and a half hours back
  clock_.Advance(minutes(10));
  m->Observe(Ev("FILE_WRITE"));
  const Health h = m->GetHealth();
  EXPECT_EQ(h.day_index, before.day_index);
  EXPECT_EQ(h.hour_index, before.hour_index);
  EXPECT_EQ(h.used_by_class.at("C3").hour.rows, 2u);
  EXPECT_NEAR(h.buckets.daily.rows, 30000 - 2 + 600 * 60000.0 / 86400, 1e-6);
  EXPECT_NEAR(h.buckets.hourly.rows, 7500 - 2 + 600 * 15000.0 / 3600, 1e-6);
}

TEST_F(MeterTest, CappedLastsOneHourAfterTheLastRefusal) {
  auto m = Make();
  auto refuse = [&] {
    Peer::SetLevel(*m, kDailyRows, 0);
    m->Observe(Ev("PROCESS_EXEC"));
    Peer::SetLevel(*m, kDailyRows, 60000);  // the buckets refill long before the hour ends
  };
  refuse();
  EXPECT_EQ(m->GetHealth().state, "CAPPED");
  clock_.Advance(minutes(59));
  EXPECT_EQ(m->GetHealth().state, "CAPPED");
  refuse();  // extends
  const WallTime second = At(2025, 3, 10, 13, 29, 0);
  clock_.Advance(minutes(30));
  EXPECT_EQ(m->GetHealth().state, "CAPPED");
  clock_.Advance(minutes(30) + seconds(5));
  const Health h = m->GetHealth();
  EXPECT_EQ(h.state, "OK");
  EXPECT_EQ(h.state_since, second + hours(1));
}

TEST_F(MeterTest, BurstingHasHysteresis) {
  auto m = Make();
  auto set_fill = [&](double f) {
    Peer::SetLevel(*m, kDailyRows, 60000 * f);
    Peer::SetLevel(*m, kDailyBytes, 150000000 * f);
    return m->GetHealth().state;
  };
  EXPECT_EQ(set_fill(0.6), "OK");
  EXPECT_EQ(set_fill(0.4), "OK");
  EXPECT_EQ(set_fill(0.3), "BURSTING");
  EXPECT_EQ(set_fill(0.4), "BURSTING");
  EXPECT_EQ(set_fill(0.49), "BURSTING");
  EXPECT_EQ(set_fill(0.5), "OK");
  // The smaller of the two daily fills counts.
  Peer::SetLevel(*m, kDailyRows, 60000);
  Peer::SetLevel(*m, kDailyBytes, 150000000 * 0.2);
  EXPECT_EQ(m->GetHealth().state, "BURSTING");
}

TEST_F(MeterTest, HeartbeatAndAbsentMeter) {
  auto m = Make();
  m->Observe(Ev("FILE_WRITE"));
  const HeartbeatBlock hb = m->GetHeartbeat();
  EXPECT_EQ(hb.mode, "shadow");
  EXPECT_EQ(hb.reset_reason, "not_persisted");
  EXPECT_NEAR(hb.fill.daily_rows, 29999.0 / 60000, 1e-12);
  EXPECT_EQ(hb.day.size(), 8u);
  EXPECT_EQ(hb.day.at("C3").rows, 1u);

  Observe(nullptr, Ev("FILE_WRITE"));
  EXPECT_EQ(HealthOf(nullptr).mode, "");
  EXPECT_EQ(HeartbeatOf(nullptr).state, "");
  EXPECT_TRUE(Save(nullptr).has_value());
}

TEST_F(MeterTest, HealthJSONOrderAndOmissions) {
  auto m = Make();
  auto text = EncodeHealth(m->GetHealth());
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_THAT(*text, ::testing::StartsWith(
                         R"({"mode":"shadow","state":"OK","state_since":"2025-03-10T12:30:00Z","shedding_classes":[],)"
                         R"("allowance_rows":60000,"allowance_bytes":150000000,"budgeted_classes":["C2b","C3","C4"],)"
                         R"("resets_continuous":true,"buckets":{"daily":{"rows":30000,"rows_capacity":60000,)"));
  EXPECT_THAT(*text, ::testing::Not(::testing::HasSubstr("last_shed_at")));
  EXPECT_THAT(*text, ::testing::Not(::testing::HasSubstr("\"persisted_at\"")));
  EXPECT_THAT(*text, ::testing::HasSubstr(R"("persistence":{"enabled":false,"saves":0,"errors":0},)"
                                          R"("reset":{"reason":"not_persisted","at":"2025-03-10T12:30:00Z"},)"
                                          R"("not_computed":["tier",)"));
  EXPECT_THAT(*text, ::testing::HasSubstr(R"("unclassified":{"rows":0,"action_types":{},"other":0})"));
  EXPECT_THAT(*text, ::testing::HasSubstr(
                         R"("used_by_class":{"C0":{"since_boot":{"rows":0,"bytes":0},"day":{"rows":0,"bytes":0},)"
                         R"("hour":{"rows":0,"bytes":0}},"C1":)"));
  EXPECT_THAT(*text, ::testing::HasSubstr(
                         R"("would_shed_by_class_step":{"C2b":{"step":"folded","since_boot":{"rows":0,"bytes":0},)"
                         R"("day":{"rows":0,"bytes":0},"hour":{"rows":0,"bytes":0},)"
                         R"("day_by_reason":{"daily":{"rows":0,"bytes":0},"hourly":{"rows":0,"bytes":0}}},"C3":)"));
  EXPECT_THAT(*text, ::testing::HasSubstr(R"("by_rule":[{"rule":"decision_block","class":"C0","approximated":false,)"
                                          R"("since_boot":{"rows":0,"bytes":0}},{"rule":)"));
  auto hb = EncodeHeartbeat(m->GetHeartbeat());
  ASSERT_TRUE(hb.has_value());
  EXPECT_THAT(*hb, ::testing::HasSubstr(R"("fill":{"daily_rows":0.5,"daily_bytes":0.5,)"));
}

TEST_F(MeterTest, ConcurrentObserversCountEveryEvent) {
  auto m = Make();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) m->Observe(Ev(i % 2 == 0 ? "FILE_WRITE" : "LLM_USER_PROMPT"));
    });
  }
  threads.clear();
  EXPECT_EQ(m->GetHealth().rows_metered_total, 2000u);
}

}  // namespace
}  // namespace tovra::budget
