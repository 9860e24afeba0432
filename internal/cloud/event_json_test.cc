#include "internal/cloud/event_json.h"

#include <cmath>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "internal/cloud/startup_tables.h"
#include "internal/drops/counter.h"
#include "internal/drops/default.h"
#include "internal/json/document.h"

namespace tovra::cloud {
namespace {

TovraEvent FullEvent() {
  TovraEvent e;
  e.schema_version = 2;
  e.event_id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  e.org_id = "org-1";
  e.machine_id = "m-1";
  e.timestamp = EventTime{1700000000, 123450000, 0};
  e.source = "proxy";
  e.origin = "container";
  e.workload_id = "wl-1";
  e.run_id = "run-1";
  e.agent_id = "agent-1";
  e.session_id = "s-1";
  e.parent_session_id = "ps-1";
  e.parent_action_id = "pa-1";
  e.platform = "claude-code";
  e.action_type = "MCP_TOOL_CALL";
  e.tool_name = "Bash";
  e.mcp_server = "srv";
  e.arguments = "{ \"cmd\" : \"a<b\" ,\n \"n\": [1, 2] }";
  e.result = "\"ok\"";
  e.risk_score = RiskScore{0.5, 0.25, 0, 1, -1.5, {"r1"}, "why"};
  e.decision = "BLOCK";
  e.triggered_rules = {"r1", "r2"};
  e.canonical_key = "k";
  e.scoring_source = "local";
  e.capabilities = {"exec"};
  e.deviation_score = 1e21;
  e.confidence_band = "ANOMALOUS";
  e.fired_signals = {"sig"};
  e.signing_id = "com.x";
  e.team_id = "ABCDE12345";
  e.parent_pid = 42;
  e.session_event = "session_start";
  e.working_dir = "/w";
  e.session_name = "n & m";
  e.fingerprint = "fp";
  e.model = "m";
  e.environment = "development";
  e.labels = {{"b", "2"}, {"a", "1\n"}};
  e.payload_s3_pointer = "s3://x";
  e.received_at = EventTime{1700000001, 0, 19800};
  e.ingest_node = "node";
  return e;
}

TEST(EncodeTovraEvent, FullyPopulatedEventByteForByte) {
  const std::string want =
      R"({"schema_version":2,"event_id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","org_id":"org-1",)"
      R"("machine_id":"m-1","timestamp":"2023-11-14T22:13:20.12345Z","source":"proxy",)"
      R"("origin":"container","workload_id":"wl-1","run_id":"run-1","agent_id":"agent-1",)"
      R"("session_id":"s-1","parent_session_id":"ps-1","parent_action_id":"pa-1",)"
      R"("platform":"claude-code","action_type":"MCP_TOOL_CALL","tool_name":"Bash","mcp_server":"srv",)"
      R"("arguments":{"cmd":"a\u003cb","n":[1,2]},"result":"ok",)"
      R"("risk_score":{"composite":0.5,"intrinsic_risk":0.25,"behavioral_score":0,"policy_score":1,)"
      R"("temporal_modifier":-1.5,"triggered_rules":["r1"],"explanation":"why"},)"
      R"("decision":"BLOCK","triggered_rules":["r1","r2"],"canonical_key":"k","scoring_source":"local",)"
      R"("capabilities":["exec"],"deviation_score":1e+21,"confidence_band":"ANOMALOUS",)"
      R"("fired_signals":["sig"],"signing_id":"com.x","team_id":"ABCDE12345","parent_pid":42,)"
      R"("session_event":"session_start","working_dir":"/w","session_name":"n \u0026 m",)"
      R"("fingerprint":"fp","model":"m","environment":"development","labels":{"a":"1\n","b":"2"},)"
      R"("payload_s3_pointer":"s3://x","received_at":"2023-11-15T03:43:21+05:30","ingest_node":"node"})";
  auto got = EncodeTovraEvent(FullEvent());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, want);

  auto doc = json::Parse(*got);
  ASSERT_TRUE(doc);
  std::size_t members = 0;
  for (const auto& m : doc->Root().Members()) {
    (void)m;
    ++members;
  }
  EXPECT_EQ(members, 41u);
}

TEST(EncodeTovraEvent, MinimalEventWritesOnlyTheAlwaysMembers) {
  TovraEvent e;
  e.schema_version = 2;
  auto got = EncodeTovraEvent(e);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, R"({"schema_version":2,"event_id":"","org_id":"","timestamp":"1970-01-01T00:00:00Z","source":""})");
}

TEST(EncodeTovraEvent, ZeroNumbersAndEmptyContainersAreLeftOutButAZeroRiskScoreIsWritten) {
  TovraEvent e;
  e.schema_version = 2;
  e.source = "s";
  e.parent_pid = 0;
  e.deviation_score = -0.0;
  e.labels = {};
  e.triggered_rules = {};
  e.risk_score = RiskScore{};
  auto got = EncodeTovraEvent(e);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            R"({"schema_version":2,"event_id":"","org_id":"","timestamp":"1970-01-01T00:00:00Z","source":"s",)"
            R"("risk_score":{"composite":0,"intrinsic_risk":0,"behavioral_score":0,"policy_score":0,)"
            R"("temporal_modifier":0}})");
}

TEST(EncodeTovraEvent, TextEscapingFollowsTheStandardEncoder) {
  TovraEvent e;
  e.schema_version = 2;
  e.source = std::string("q\"b\\<>&\x01\t") + "\xe2\x80\xa8" + "\xff" + "\xc3\xa9";
  e.arguments = "{\"k\":\"<\xe2\x80\xa9>\"}";
  auto got = EncodeTovraEvent(e);
  ASSERT_TRUE(got);
  EXPECT_NE(got->find(R"("source":"q\"b\\\u003c\u003e\u0026\u0001\t\u2028\ufffd)"
                      "\xc3\xa9\""),
            std::string::npos)
      << *got;
  EXPECT_NE(got->find(R"("arguments":{"k":"\u003c\u2029\u003e"})"), std::string::npos) << *got;
}

TEST(FormatEventTime, RFC3339WithTrimmedFractionAndZone) {
  struct Case {
    EventTime t;
    std::string want;  // empty: out of range
  };
  const std::vector<Case> cases{
      {{0, 0, 0}, "1970-01-01T00:00:00Z"},
      {{0, 500000000, 19800}, "1970-01-01T05:30:00.5+05:30"},
      {{0, 0, -3600}, "1969-12-31T23:00:00-01:00"},
      {{0, 1, 0}, "1970-01-01T00:00:00.000000001Z"},
      {{0, 120000000, 0}, "1970-01-01T00:00:00.12Z"},
      {{0, -1, 0}, "1969-12-31T23:59:59.999999999Z"},
      {{0, 0, 23 * 3600 + 59 * 60}, "1970-01-01T23:59:00+23:59"},
      {{253402300799, 0, 0}, "9999-12-31T23:59:59Z"},
      {{-62167219200, 0, 0}, "0000-01-01T00:00:00Z"},
      {{951782400, 0, 0}, "2000-02-29T00:00:00Z"},
      {{253402300800, 0, 0}, ""},
      {{-62167219201, 0, 0}, ""},
      {{253402300799, 0, 3600}, ""},
      {{0, 0, 24 * 3600}, ""},
      {{0, 0, -24 * 3600}, ""},
      {{std::numeric_limits<std::int64_t>::max(), 999999999, 3600}, ""},
      {{std::numeric_limits<std::int64_t>::min(), 0, -3600}, ""},
  };
  for (const Case& c : cases) {
    auto got = FormatEventTime(c.t);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.t.unix_seconds << " -> " << *got;
      EXPECT_TRUE(Is(got.error(), kErrTimeOutOfRange));
      EXPECT_EQ(EventTimeLength(c.t), 0u);
    } else {
      ASSERT_TRUE(got) << c.want;
      EXPECT_EQ(*got, c.want);
      EXPECT_EQ(EventTimeLength(c.t), c.want.size());
    }
  }
}

TEST(EventTime, FromTimePointKeepsNanosecondsBeforeTheEpoch) {
  using namespace std::chrono;
  const auto t = system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(-1)));
  EXPECT_EQ(EventTime::FromTimePoint(t), (EventTime{-1, 999999999, 0}));
}

class BoundaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drops::ResetDefaultForTesting();
    counter_ = std::make_shared<drops::Counter>(nullptr, std::chrono::seconds(1));
    drops::SetDefault(counter_);
  }
  void TearDown() override { drops::ResetDefaultForTesting(); }

  std::uint64_t Dropped(std::string_view reason) const {
    std::uint64_t n = 0;
    for (const auto& rc : counter_->DroppedByReason()) {
      if (rc.layer == "event_encode" && rc.reason == reason) n += rc.count;
    }
    return n;
  }

  std::shared_ptr<drops::Counter> counter_;
};

TEST_F(BoundaryTest, UnencodableValuesAreRefusedUnderTheirReason) {
  struct Case {
    std::string name;
    void (*spoil)(TovraEvent&);
    std::string_view reason;
    const Sentinel* sentinel;
    std::string text;
  };
  const std::vector<Case> cases{
      {"arguments", [](TovraEvent& e) { e.arguments = "{\"a\":"; }, "invalid_raw_json", &kErrInvalidRawJSON,
       "event: \"arguments\" is not valid JSON (5 bytes, invalid at byte 5)"},
      {"result", [](TovraEvent& e) { e.result = "secret-word"; }, "invalid_raw_json", &kErrInvalidRawJSON,
       "event: \"result\" is not valid JSON (11 bytes, invalid at byte 0)"},
      {"deviation NaN", [](TovraEvent& e) { e.deviation_score = std::nan(""); }, "unsupported_number",
       &kErrUnsupportedNumber, "event: \"deviation_score\" is NaN"},
      {"risk infinity",
       [](TovraEvent& e) { e.risk_score = RiskScore{0, 0, std::numeric_limits<double>::infinity(), 0, 0}; },
       "unsupported_number", &kErrUnsupportedNumber, "event: \"risk_score.behavioral_score\" is infinite"},
      {"timestamp", [](TovraEvent& e) { e.timestamp.unix_seconds = 253402300800; }, "time_out_of_range",
       &kErrTimeOutOfRange, ""},
      {"received_at", [](TovraEvent& e) { e.received_at = EventTime{0, 0, 90000}; }, "time_out_of_range",
       &kErrTimeOutOfRange, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TovraEvent e = FullEvent();
    c.spoil(e);
    auto st = CheckEncodable(e);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), *c.sentinel));
    if (!c.text.empty()) {
      EXPECT_EQ(st.error().Text(), c.text);
    }
    EXPECT_EQ(st.error().Text().find("secret-word"), std::string::npos);
    EXPECT_FALSE(EncodeTovraEvent(e));
    const std::uint64_t before = Dropped(c.reason);
    EXPECT_FALSE(AdmitEvent(e));
    EXPECT_EQ(Dropped(c.reason), before + 1);
  }
  EXPECT_TRUE(AdmitEvent(FullEvent()));
}

TEST_F(BoundaryTest, ABatchLeavesOutOnlyTheEventsItCannotEncode) {
  TovraEvent good1 = FullEvent();
  TovraEvent good2;
  good2.schema_version = 2;
  good2.source = "session";
  TovraEvent bad_raw = FullEvent();
  bad_raw.arguments = "not json";
  TovraEvent bad_nan = FullEvent();
  bad_nan.deviation_score = std::nan("");
  TovraEvent bad_time = FullEvent();
  bad_time.timestamp.utc_offset_seconds = -86400;
  const std::vector<TovraEvent> batch{bad_raw, good1, bad_nan, good2, bad_time};

  const EncodedBatch out = EncodeEventBatch(batch);
  EXPECT_EQ(out.encoded, 2u);
  EXPECT_EQ(out.refused, 3u);
  EXPECT_EQ(out.json, "[" + *EncodeTovraEvent(good1) + "," + *EncodeTovraEvent(good2) + "]");
  EXPECT_EQ(Dropped("invalid_raw_json"), 1u);
  EXPECT_EQ(Dropped("unsupported_number"), 1u);
  EXPECT_EQ(Dropped("time_out_of_range"), 1u);
  for (const auto& rc : counter_->DroppedByReason()) {
    if (rc.layer == "event_encode") {
      EXPECT_EQ(rc.cls, drops::Class::kLoss);
    }
  }

  const EncodedBatch empty = EncodeEventBatch({});
  EXPECT_EQ(empty.json, "[]");
}

}  // namespace
}  // namespace tovra::cloud
