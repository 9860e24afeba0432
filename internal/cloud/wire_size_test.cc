#include "internal/cloud/wire_size.h"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "internal/cloud/event_json.h"

namespace tovra::cloud {
namespace {

// The real size: the encoding of the event as the client sends it (machine
// id stamped when the event has none) plus one.
std::int64_t EncodedPlusOne(TovraEvent e, std::string_view machine_id) {
  if (e.machine_id.empty()) e.machine_id = std::string(machine_id);
  auto text = EncodeTovraEvent(e);
  EXPECT_TRUE(text) << text.error().Text();
  return text ? static_cast<std::int64_t>(text->size()) + 1 : -1;
}

TovraEvent Minimal() {
  TovraEvent e;
  e.schema_version = 2;
  return e;
}

TEST(WireBytes, MinimalEventWithAndWithoutMachineID) {
  const TovraEvent e = Minimal();
  WireSize w = WireBytes(e, "");
  ASSERT_TRUE(w.exact);
  EXPECT_EQ(w.bytes, EncodedPlusOne(e, ""));
  w = WireBytes(e, "machine-7");
  ASSERT_TRUE(w.exact);
  EXPECT_EQ(w.bytes, EncodedPlusOne(e, "machine-7"));
  EXPECT_EQ(w.bytes, WireBytes(e, "").bytes + static_cast<std::int64_t>(std::string_view(R"(,"machine_id":"machine-7")").size()));
}

TEST(JSONStringLen, CharacterClasses) {
  struct Case {
    std::string text;
    std::size_t extra;
  };
  const std::vector<Case> cases{
      {"\"", 1}, {"\\", 1}, {"\n", 1}, {"\x01", 5}, {"<", 5}, {"\xc3\xa9", 0},
      {"\xff", 5}, {"\xe2\x80\xa8", 3}, {"\xe2\x80\xa9", 3}, {"\xef\xbf\xbd", 0},
      {"\xe2\x80", 10}, {"plain", 0}, {std::string(1, '\0'), 5}, {"\x7f", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JSONStringLen(c.text), 2 + c.text.size() + c.extra) << testing::PrintToString(c.text);
  }
}

TEST(CompactLen, WhiteSpaceAndEscapes) {
  EXPECT_EQ(CompactLen("{ \"a\" : 1 }"), std::string_view("{ \"a\" : 1 }").size() - 4);
  EXPECT_EQ(CompactLen("{\"a\":\"<>\"}"), std::string_view("{\"a\":\"<>\"}").size() + 10);
  EXPECT_EQ(CompactLen("\" a \\\" b \""), std::string_view("\" a \\\" b \"").size());
  EXPECT_EQ(CompactLen("[\"\xe2\x80\xa8\"]"), 7u + 3);
}

TEST(FloatLen, LengthOfTheShortestFloatForm) {
  struct Case {
    double v;
    std::size_t len;
  };
  const std::vector<Case> cases{
      {0.0000001, 4}, {1e21, 5}, {123.5, 5}, {0, 1}, {-0.0, 2}, {1e20, 21}, {0.000001, 8},
      {-1.5, 4}, {5e-324, 6}, {1.7976931348623157e308, 23}, {0.1, 3}, {1e-100, 6}, {123456789, 9},
  };
  for (const Case& c : cases) {
    std::size_t len = 0;
    ASSERT_TRUE(FloatLen(c.v, &len)) << c.v;
    EXPECT_EQ(len, c.len) << c.v;
  }
  std::size_t len = 0;
  EXPECT_FALSE(FloatLen(std::nan(""), &len));
  EXPECT_FALSE(FloatLen(std::numeric_limits<double>::infinity(), &len));
}

TEST(WireBytes, InexactWhenTheEncoderWouldRefuse) {
  TovraEvent e = Minimal();
  e.deviation_score = 0;
  EXPECT_TRUE(WireBytes(e, "").exact);
  e.deviation_score = std::nan("");
  EXPECT_EQ(WireBytes(e, "").exact, false);
  EXPECT_EQ(WireBytes(e, "").bytes, 0);

  e = Minimal();
  e.timestamp.unix_seconds = 253402300800;  // year 10000
  EXPECT_FALSE(WireBytes(e, "").exact);

  e = Minimal();
  e.risk_score = RiskScore{0, -std::numeric_limits<double>::infinity(), 0, 0, 0};
  EXPECT_FALSE(WireBytes(e, "").exact);

  e = Minimal();
  e.received_at = EventTime{0, 0, 24 * 3600};
  EXPECT_FALSE(WireBytes(e, "").exact);
}

TEST(WireBytes, TimestampWithFractionAndOffset) {
  TovraEvent e = Minimal();
  e.timestamp = EventTime{1700000000, 500000000, 19800};
  const WireSize w = WireBytes(e, "");
  ASSERT_TRUE(w.exact);
  EXPECT_EQ(w.bytes, EncodedPlusOne(e, ""));
  EXPECT_EQ(EventTimeLength(e.timestamp) + 2, 29u);
}

// Texts drawn from the awkward classes, so the spread meets every rule.
std::string RandomText(std::mt19937& rng) {
  static const std::vector<std::string> pieces{
      "a", "Z", " ", "\"", "\\", "\n", "\t", "\x01", "\x1f", "<", ">", "&", "\xc3\xa9", "\xff", "\xe2\x80\xa8",
      "\xe2\x80\xa9", "\xef\xbf\xbd", "\xf0\x9f\x98\x80", "\xe2\x80", "\x7f", "/", "0"};
  std::uniform_int_distribution<int> len(0, 12);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::string s;
  for (int n = len(rng); n > 0; --n) s += pieces[pick(rng)];
  return s;
}

std::string RandomRaw(std::mt19937& rng) {
  static const std::vector<std::string> raws{
      "",
      "{}",
      "null",
      "{ \"cmd\" : \"ls -la <x> & y\" ,\n\t\"n\": [1, 2.5e10, -0, true, null] }",
      "[\"\xe2\x80\xa8\", \"\\\"q\\\\\", {\"k\": { \"deep\": [ ] } }]",
      "\"a string \\u003c with escapes \\n\"",
      "  123  ",
      "{\"bytes\":\"\xff\xfe\"}",
  };
  return raws[std::uniform_int_distribution<std::size_t>(0, raws.size() - 1)(rng)];
}

double RandomDouble(std::mt19937& rng) {
  static const std::vector<double> values{0,     -0.0,   1,       -1,     0.5,       123.5,  1e21,    1e20,
                                          1e-6,  1e-7,   9.99e-7, 3.14159, 1e300,   -2.5e-9, 5e-324, 0.1 + 0.2,
                                          1e100, 123456789012345680000.0};
  return values[std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(rng)];
}

std::vector<std::string> RandomList(std::mt19937& rng) {
  std::vector<std::string> out(std::uniform_int_distribution<int>(0, 3)(rng));
  for (std::string& s : out) s = RandomText(rng);
  return out;
}

TEST(WireBytes, MatchesTheEncodedSizeOnASpreadOfEvents) {
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> coin(0, 1);
  for (int i = 0; i < 2000; ++i) {
    TovraEvent e;
    e.schema_version = std::uniform_int_distribution<std::int64_t>(-5, 100000)(rng);
    e.event_id = RandomText(rng);
    e.org_id = RandomText(rng);
    if (coin(rng)) e.machine_id = RandomText(rng);
    // Whole seconds, milliseconds or nanoseconds; UTC or a zone of whole minutes.
    const std::int32_t nanos = std::uniform_int_distribution<std::int32_t>(0, 999999999)(rng);
    e.timestamp = EventTime{std::uniform_int_distribution<std::int64_t>(-62167219200, 253402300799)(rng),
                            coin(rng) ? 0 : (coin(rng) ? nanos : nanos / 1000000 * 1000000),
                            coin(rng) ? 0 : std::uniform_int_distribution<std::int32_t>(-23 * 60, 23 * 60)(rng) * 60};
    // A zone that pushes the first or last day past the years 0 to 9999 is
    // refused; keep those times in UTC here.
    if (EventTimeLength(e.timestamp) == 0) e.timestamp.utc_offset_seconds = 0;
    e.source = RandomText(rng);
    for (std::string* s : {&e.origin, &e.workload_id, &e.run_id, &e.agent_id, &e.session_id,
                           &e.parent_session_id, &e.parent_action_id, &e.platform, &e.action_type,
                           &e.tool_name, &e.mcp_server, &e.decision, &e.canonical_key, &e.scoring_source,
                           &e.confidence_band, &e.signing_id, &e.team_id, &e.session_event, &e.working_dir,
                           &e.session_name, &e.fingerprint, &e.model, &e.environment, &e.payload_s3_pointer,
                           &e.ingest_node}) {
      if (coin(rng)) *s = RandomText(rng);
    }
    e.arguments = RandomRaw(rng);
    e.result = RandomRaw(rng);
    if (coin(rng)) {
      e.risk_score = RiskScore{RandomDouble(rng), RandomDouble(rng), RandomDouble(rng), RandomDouble(rng),
                               RandomDouble(rng), RandomList(rng), coin(rng) ? RandomText(rng) : ""};
    }
    e.triggered_rules = RandomList(rng);
    e.capabilities = RandomList(rng);
    e.fired_signals = RandomList(rng);
    e.deviation_score = RandomDouble(rng);
    e.parent_pid = coin(rng) ? 0 : std::uniform_int_distribution<std::int64_t>(-1, 1 << 30)(rng);
    for (int n = std::uniform_int_distribution<int>(0, 4)(rng); n > 0; --n) {
      e.labels[RandomText(rng)] = RandomText(rng);
    }
    if (coin(rng)) e.received_at = EventTime{1700000000, 1000, coin(rng) ? 0 : -5 * 3600};
    const std::string machine = coin(rng) ? "" : "m-\xe2\x80\xa8";

    const WireSize w = WireBytes(e, machine);
    ASSERT_TRUE(w.exact) << i;
    ASSERT_EQ(w.bytes, EncodedPlusOne(e, machine)) << i << ": " << *EncodeTovraEvent(e);
  }
}

}  // namespace
}  // namespace tovra::cloud
