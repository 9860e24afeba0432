#include "internal/daemon/cloud_forwarder.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/daemon/daemon_services.h"
#include "internal/drops/default.h"
#include "internal/drops/registry.h"
#include "internal/log/log.h"
#include "internal/testutil/temp_env.h"

namespace tovra::daemon {
namespace {

TEST(DropEvent, OneEventPerBucketWithStableIDs) {
  const auto start = std::chrono::system_clock::from_time_t(1700000000);
  const auto end = start + std::chrono::seconds(1);
  auto e = DropEvent("overflow_spool", "corrupt_line", "TOOL_CALL", drops::Class::kLoss, 3, start, end);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->action_type, "EVENT_DROPPED");
  EXPECT_EQ(e->source, "ingestion");
  EXPECT_TRUE(e->event_id.starts_with("drop_")) << e->event_id;
  EXPECT_EQ(e->event_id.size(), 5u + 24u);
  EXPECT_EQ(e->labels.at("class"), "loss");
  EXPECT_EQ(e->labels.at("count"), "3");
  EXPECT_EQ(e->labels.at("window_start_ms"), "1700000000000");
  EXPECT_EQ(e->labels.at("window_end_ms"), "1700000001000");
  EXPECT_EQ(e->labels.at("orig_action_type"), "TOOL_CALL");
  auto same = DropEvent("overflow_spool", "corrupt_line", "TOOL_CALL", drops::Class::kLoss, 9, start, end);
  EXPECT_EQ(same->event_id, e->event_id);
  auto later = DropEvent("overflow_spool", "corrupt_line", "TOOL_CALL", drops::Class::kLoss, 3, end, end);
  EXPECT_NE(later->event_id, e->event_id);
  EXPECT_FALSE(DropEvent("ingest_rejected", "x", "EVENT_DROPPED", drops::Class::kLoss, 1, start, end));
}

TEST(DropEvent, ClassNamesAndTheOneLayerThatMakesNone) {
  const auto t = std::chrono::system_clock::from_time_t(1700000000);
  struct Case {
    std::string layer, action;
    drops::Class cls;
    bool event;
    std::string class_label;
  };
  const std::vector<Case> cases = {
      {"ingest_rejected", "EVENT_DROPPED", drops::Class::kLoss, false, ""},
      {"ingest_rejected", "TOOL_DECISION", drops::Class::kLoss, true, "loss"},
      {"hook_intent", "", drops::Class::kAnalysis, true, "analysis"},
      {"hook_intent", "", static_cast<drops::Class>(7), true, "unclassified"},
  };
  for (const Case& c : cases) {
    auto e = DropEvent(c.layer, "r", c.action, c.cls, 1, t, t);
    ASSERT_EQ(e.has_value(), c.event) << c.layer << "/" << c.action;
    if (e) EXPECT_EQ(e->labels.at("class"), c.class_label);
  }
}

TEST(ForwarderHealthJSON, LastPushAndErrorOnlyWhenThereWasOne) {
  const auto now = std::chrono::system_clock::from_time_t(1700000100) + std::chrono::milliseconds(900);
  struct Case {
    std::string name;
    cloud::HealthTime ok;
    std::string err;
    std::vector<std::string> present, absent;
  };
  const std::vector<Case> cases = {
      {"never pushed", {}, "", {}, {"\"last_push_ok\"", "\"seconds_since_last_push\"", "\"last_push_err\""}},
      {"an error then a success",
       std::chrono::system_clock::from_time_t(1700000000),
       "events request failed: refused",
       {R"("last_push_ok":"2023-11-14T22:13:20Z","seconds_since_last_push":100,)",
        R"("last_push_err":"events request failed: refused","last_push_err_at":"2023-11-14T22:13:20Z"})"},
       {}},
  };
  for (const Case& c : cases) {
    cloud::HealthSnapshot s;
    s.enqueued = 4;
    s.dropped_total = 2;
    s.dropped = {{"rejected_422", 2}};
    s.last_push_ok = c.ok;
    s.last_push_err = c.err;
    s.last_push_err_at = std::chrono::system_clock::from_time_t(1700000000);
    s.hot.last_push_ok = c.ok;
    s.label_values_cut_to_basename_by_reason = {{"process_name", {{"path_separator", 1}}}};
    auto text = ForwarderHealthJSON(now, s);
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(text->find(R"({"enqueued_total":4,"pushed_total":0,)"), 0u) << *text;
    EXPECT_NE(text->find(R"("dropped_total":2,"dropped":{"rejected_422":2},"hot":{"enqueued":0,)"), std::string::npos)
        << *text;
    EXPECT_NE(text->find(R"("label_values_cut_to_basename_by_reason":{"process_name":{"path_separator":1}})"),
              std::string::npos)
        << *text;
    EXPECT_NE(text->find(R"("confidence_band":{"enqueued":{)"), std::string::npos) << *text;
    for (const auto& p : c.present) EXPECT_NE(text->find(p), std::string::npos) << c.name << ": " << *text;
    // The top-level members after the label counters (the lane blocks carry
    // their own push times).
    const std::string tail = text->substr(text->find("\"label_values_cut_to_basename_by_reason\""));
    for (const auto& a : c.absent) EXPECT_EQ(tail.find(a), std::string::npos) << c.name << ": " << *text;
    // A lane block always writes its times.
    EXPECT_NE(text->find(R"("bulk":{"enqueued":0,"pushed":0,"push_errors":0,"overflowed":0,"buffer_len":0,)"
                         R"("overflow_file_bytes":0,"overflow_disk_bytes":0,"last_push_ok":"0001-01-01T00:00:00Z",)"
                         R"("last_push_err_at":"0001-01-01T00:00:00Z",)"),
              std::string::npos)
        << *text;
  }
}

class ForwarderViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drops::ResetDefaultForTesting();
    std::filesystem::create_directories(dir_);
    meter_ = std::shared_ptr<budget::Meter>(budget::NewMeter("", ""));
    fwd_ = NewDaemonForwarder(nullptr, dir_.string(), meter_, /*local_only=*/true, /*log_bodies=*/true);
  }
  void TearDown() override { drops::ResetDefaultForTesting(); }
  cloud::TovraEvent Ev(std::string id, std::string action) {
    cloud::TovraEvent e;
    e.schema_version = cloud::kSchemaVersion;
    e.event_id = std::move(id);
    e.action_type = std::move(action);
    e.timestamp = cloud::EventTime::Now();
    return e;
  }
  testutil::TempEnv env_;
  std::filesystem::path dir_ = env_.Path("data");
  std::shared_ptr<budget::Meter> meter_;
  std::shared_ptr<CloudEventForwarder> fwd_;
};

TEST_F(ForwarderViewsTest, TotalsRecentEventsAndTheBudgetBlockComeFromFreshSnapshots) {
  ForwarderViews v = ForwarderViewsOf(fwd_, meter_);
  fwd_->Enqueue(Ev("a", "FILE_READ"));
  fwd_->Enqueue(Ev("b", "TOOL_DECISION"));
  EXPECT_EQ(v.counters(), (ForwarderCounters{2, 0, 0, 0, 0}));
  EXPECT_EQ(v.health().enqueued, 2);
  ASSERT_EQ(v.recent_events(5).size(), 2u);
  EXPECT_EQ(v.recent_events(5)[0].event_id, "b");  // the hot lane first
  auto budget = v.budget_health();
  ASSERT_TRUE(budget);
  EXPECT_EQ(budget->forwarder_enqueued_total, 2);
  EXPECT_EQ(budget->rows_metered_total, 2u);
  EXPECT_EQ(v.budget_heartbeat().mode, "shadow");
  fwd_->Start();
  EXPECT_EQ(fwd_->forwarder().FlushWithin(std::chrono::seconds(10)).first, 0u);
  fwd_->Stop();
  EXPECT_EQ(v.counters().pushed, 2);  // local-only: counted as pushed
  auto json = v.health_json();
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("pushed_total":2)"), std::string::npos) << *json;
  // Without a meter there is no budget block.
  EXPECT_FALSE(ForwarderViewsOf(fwd_, nullptr).budget_health());
  EXPECT_FALSE(ForwarderViewsOf(nullptr, meter_).health);
}

TEST_F(ForwarderViewsTest, StoppingTheServiceQueuesPendingDropsBeforeTheForwarderStops) {
  auto counter = std::make_shared<drops::Counter>(fwd_, std::chrono::hours(1));
  drops::SetDefault(counter);
  ForwarderService svc(fwd_);
  svc.SetDropLedger(counter);
  ASSERT_TRUE(svc.Start(task::Background()));
  drops::Record(drops::Loss("overflow_spool", "corrupt_line"), "FILE_READ");
  ASSERT_TRUE(svc.Stop());
  const cloud::HealthSnapshot h = fwd_->forwarder().Health();
  EXPECT_EQ(h.hot.enqueued, 1);  // the EVENT_DROPPED summary rode the hot lane
  EXPECT_EQ(h.hot.pushed, 1);
}

TEST_F(ForwarderViewsTest, RunModeFinalFlushWarnsWithWhatWasLeft) {
  log::ResetForTesting();
  fwd_->Enqueue(Ev("a", "FILE_READ"));  // never started: nothing drains it
  RunModeFinalFlush(&fwd_->forwarder(), std::chrono::milliseconds(30));
  bool logged = false;
  for (const auto& l : log::RecentLines(20)) {
    logged |= l.find("tovra:warn run mode: final flush flush_timeout=true left=1") != std::string::npos;
  }
  EXPECT_TRUE(logged) << ::testing::PrintToString(log::RecentLines(20));
  RunModeFinalFlush(nullptr, std::chrono::milliseconds(30));  // no forwarder: nothing
}

TEST(BodyOffload, SmallBodiesStayInlineAndNoLogBodiesRedacts) {
  BodyOffload keep = NewBodyOffload(true, nullptr);
  EXPECT_EQ(keep("e1", "LLM_HTTP_REQUEST", "hello").inline_text, "hello");
  BodyOffload redact = NewBodyOffload(false, nullptr);
  EXPECT_EQ(redact("e1", "LLM_HTTP_REQUEST", "hello").inline_text, claimcheck::kRedactedBody);
}

}  // namespace
}  // namespace tovra::daemon
