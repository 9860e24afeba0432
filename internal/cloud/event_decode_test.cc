#include "internal/cloud/event_decode.h"

#include <gtest/gtest.h>

#include "internal/cloud/event_json.h"

namespace tovra::cloud {
namespace {

TovraEvent Full() {
  TovraEvent e;
  e.schema_version = kSchemaVersion;
  e.event_id = "ev-1";
  e.org_id = "org";
  e.machine_id = "m";
  e.timestamp = EventTime{1700000000, 123456789, 0};
  e.source = "hook";
  e.action_type = "TOOL_CALL";
  e.arguments = R"({"command":"ls","n":[1,2]})";
  e.result = "null";
  e.risk_score = RiskScore{0.5, 0.25, 0, 0, 1, {"r1"}, "why"};
  e.triggered_rules = {"a", "b"};
  e.deviation_score = 0.75;
  e.parent_pid = 42;
  e.labels = {{"k", "v"}, {"z", ""}};
  e.received_at = EventTime{1700000001, 0, 0};
  return e;
}

TEST(DecodeTovraEvent, ReadsWhatTheEncoderWrites) {
  struct Case {
    std::string name;
    TovraEvent event;
  };
  TovraEvent zoned = Full();
  zoned.timestamp = EventTime{1700000000, 5, -(5 * 3600 + 30 * 60)};
  zoned.risk_score.reset();
  zoned.received_at.reset();
  TovraEvent minimal;
  minimal.event_id = "only";
  const std::vector<Case> cases = {{"full", Full()}, {"zone offset, no risk", zoned}, {"minimal", minimal}};
  for (const Case& c : cases) {
    auto text = EncodeTovraEvent(c.event);
    ASSERT_TRUE(text) << c.name;
    auto back = DecodeTovraEvent(*text);
    ASSERT_TRUE(back) << c.name << ": " << back.error().Text();
    EXPECT_EQ(*back, c.event) << c.name << "\n" << *text;
    EXPECT_EQ(*EncodeTovraEvent(*back), *text) << c.name;
  }
}

TEST(DecodeTovraEvent, RefusesWhatIsNotAnEvent) {
  for (std::string_view bad : {"", "[1]", "{\"event_id\":", "{\"timestamp\":\"yesterday\"}",
                               "{\"parent_pid\":\"x\"}", "{\"event_id\":\"a\"} trailing"}) {
    EXPECT_FALSE(DecodeTovraEvent(bad)) << bad;
  }
  auto unknown = DecodeTovraEvent(R"({"event_id":"a","from_a_newer_build":1})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->event_id, "a");
}

}  // namespace
}  // namespace tovra::cloud
