#include "internal/otelrecv/lane_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/audit/db.h"
#include "internal/json/document.h"
#include "internal/otelrecv/test_support.h"
#include "internal/testutil/temp_env.h"

namespace tovra::otelrecv {
namespace {

using ::testing::HasSubstr;

TEST(OTelLaneTest, StartStateAndHealth) {
  Config cfg;
  cfg.grpc_addr = "127.0.0.1:0";
  cfg.peers = std::make_shared<testing::FakePeers>(1);
  OTelReceiverService svc(LaneDeps{}, cfg);
  auto h = json::ParseOwned(svc.Health()).value();
  EXPECT_EQ(h.Root().Find("state")->String(), "not_started");
  EXPECT_FALSE(h.Root().Find("start_error"));
  EXPECT_TRUE(h.Root().Find("hook_execution")->IsObject());
  EXPECT_EQ(h.Root().Find("peer_lookup_ms")->size(), 6u);
  EXPECT_FALSE(svc.StartFailure().second);
  ASSERT_TRUE(svc.Start(task::Background()));
  EXPECT_EQ(json::ParseOwned(svc.Health()).value().Root().Find("state")->String(), "listening");

  // A second lane on the same port fails to start.
  Config busy = cfg;
  busy.grpc_addr = svc.receiver().GRPCListenAddr();
  OTelReceiverService other(LaneDeps{}, busy);
  EXPECT_FALSE(other.Start(task::Background()));
  auto fh = json::ParseOwned(other.Health()).value();
  EXPECT_EQ(fh.Root().Find("state")->String(), "failed");
  EXPECT_THAT(std::string(fh.Root().Find("start_error")->String()), HasSubstr("otelrecv: grpc listen"));
  auto [issue, applies] = other.StartFailure();
  EXPECT_TRUE(applies);
  EXPECT_EQ(issue.severity, "warn");
  EXPECT_EQ(issue.category, "otel");
  EXPECT_THAT(issue.message, HasSubstr("otel: OTLP receiver failed to start, OpenTelemetry capture is off: otelrecv"));
  EXPECT_TRUE(svc.Stop());
}

// Each mapped event is tracked, written unmasked to the audit log, then
// masked and forwarded.
TEST(OTelLaneTest, SinkOrder) {
  testutil::TempEnv env;
  auto db = audit::Open(env.Path("tovra.db").string()).value();
  capturehealth::Tracker tracker(nullptr);
  std::vector<cloud::TovraEvent> forwarded;
  LaneDeps d;
  d.capture_health = [&] { return &tracker; };
  d.audit_db = [&] { return db; };
  d.mask = [](const cloud::TovraEvent& e) {
    cloud::TovraEvent m = e;
    m.arguments = R"({"secret":"[MASKED]"})";
    return m;
  };
  d.enqueue = [&](cloud::TovraEvent e) { forwarded.push_back(std::move(e)); };
  Config cfg;
  cfg.http_addr = "127.0.0.1:0";
  cfg.peers = std::make_shared<testing::FakePeers>(4242);
  cfg.peer_uid = [](std::int64_t) { return std::optional<std::uint32_t>(0); };
  OTelReceiverService svc(d, cfg);
  ASSERT_TRUE(svc.Start(task::Background()));
  const std::string body =
      R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"attributes":[{"key":"event.name","value":{"stringValue":"x"}},)"
      R"({"key":"secret","value":{"stringValue":"sk-ant-api03-abcdef"}}]}]}]}]})";
  auto r = testing::Exchange(svc.receiver().HTTPListenAddr(), testing::Post("/v1/logs", "application/json", body));
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].arguments, R"({"secret":"[MASKED]"})");
  db->Flush();
  auto rows = db->Recent(5);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_THAT(*rows[0].arguments_json, HasSubstr("sk-ant-api03-abcdef"));
  EXPECT_EQ(tracker.Snapshot().checks.at("otel").events_total, 1);
  EXPECT_TRUE(svc.Stop());
  (void)db->Close();
}

}  // namespace
}  // namespace tovra::otelrecv
