#include "internal/dashboard/audit_decode.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/crypto/hex.h"
#include "internal/dashboard/audit_rows_test_support.h"
#include "internal/dashboard/server_test_support.h"
#include "internal/json/writer.h"

namespace tovra::dashboard {
namespace {

using ::testing::HasSubstr;

audit::Entry Response(std::string response) {
  audit::Entry e;
  e.id = 9;
  e.timestamp = "2026-01-01T00:00:00Z";
  e.server_name = "bedrock.example";
  e.direction = "response";
  e.method = "POST";
  e.verdict = "allow";
  e.response_json = std::move(response);
  e.session_id = "s1";
  e.risk_score = 12;
  return e;
}

// The stored form of a streamed answer: one "bytes" member per event.
std::string Chunks(const std::vector<std::string>& events, bool escaped) {
  std::string out = "[";
  for (const std::string& ev : events) {
    const std::string b64 = crypto::Base64Encode(ev);
    out += escaped ? "{\\\"bytes\\\": \\\"" + b64 + "\\\"}," : "{\"bytes\":\"" + b64 + "\"},";
  }
  return out + "]";
}

const std::vector<std::string> kStream = {
    R"({"type":"message_start","message":{"model":"claude-x"}})",
    R"({"type":"content_block_start","content_block":{"type":"text"}})",
    R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"Hel"}})",
    R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"lo "}})",
    R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"there"}})",
    R"({"type":"content_block_stop"})",
    R"({"type":"content_block_start","content_block":{"type":"tool_use","name":"Bash","id":"tu_1"}})",
    R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{\"cmd\":"}})",
    R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"\"ls\"}"}})",
    "not json",
    R"({"type":"message_stop"})",
};

TEST(DecodeEntryTest, AStreamedAnswerGivesItsTextAndToolCall) {
  for (bool escaped : {false, true}) {
    SCOPED_TRACE(escaped ? "escaped quotes" : "plain");
    const std::vector<TimelineEvent> ev = DecodeEntry(Response(Chunks(kStream, escaped) + "bytes\":\"!!!\""));
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].Kind, "assistant_text");
    EXPECT_EQ(ev[0].Text, "Hello there");
    EXPECT_EQ(ev[0].Model, "claude-x");
    EXPECT_EQ(ev[1].Kind, "tool_call");
    EXPECT_EQ(ev[1].ToolName, "Bash");
    EXPECT_EQ(ev[1].ToolID, "tu_1");
    EXPECT_EQ(ev[1].ToolInput, R"({"cmd":"ls"})");
    EXPECT_EQ(ev[1].Model, "claude-x");
    for (const TimelineEvent& e : ev) {
      EXPECT_EQ(e.ID, 9);
      EXPECT_EQ(e.Host, "bedrock.example");
      EXPECT_EQ(e.SessionID, "s1");
      EXPECT_EQ(*e.RiskScore, 12);
    }
  }
}

TEST(DecodeEntryTest, RowsByDirectionAndMethod) {
  struct Case {
    std::string name;
    audit::Entry row;
    std::vector<std::string> kinds;
    std::string detail;  // the tool name, path or raw text of the first event
  };
  auto tool = [](std::string name) {
    audit::Entry e = testing::ToolRow("a", std::move(name), "t");
    e.arguments_json = R"({"cmd":"ls"})";
    e.response_json = "ok";
    return e;
  };
  auto request = [](std::optional<std::string> args) {
    audit::Entry e = testing::ToolRow("a", "", "t");
    e.tool_name.reset();
    e.method = "POST";
    e.arguments_json = std::move(args);
    return e;
  };
  const std::string long_text = std::string(399, 'r') + "\xc3\xa9" + "tail";
  audit::Entry no_response = Response("");
  no_response.response_json.reset();
  const std::vector<Case> cases = {
      {"prefixed tool", tool("tool:Bash"), {"tool_call"}, "Bash"},
      {"bare prefix", tool("tool:"), {"tool_call"}, "tool:"},
      {"request with url", request(R"({"url":"https://x.example/v1"})"), {"request"}, "https://x.example/v1"},
      {"request args not an object", request("[1,2]"), {"request"}, ""},
      {"request without args", request(std::nullopt), {"request"}, ""},
      {"response without body", no_response, {}, ""},
      {"plain response", Response(R"({"ok":true})"), {"response_raw"}, R"({"ok":true})"},
      {"long response", Response(long_text), {"response_raw"}, std::string(399, 'r') + "\u2026"},
      {"start and stop only",
       Response(Chunks({R"({"type":"message_start","message":{"model":"m"}})", R"({"type":"message_stop"})"}, false)),
       {"response_raw"},
       "(no content blocks decoded)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<TimelineEvent> ev = DecodeEntry(c.row);
    std::vector<std::string> kinds;
    for (const TimelineEvent& e : ev) kinds.push_back(e.Kind);
    EXPECT_EQ(kinds, c.kinds);
    if (ev.empty()) continue;
    const TimelineEvent& e = ev[0];
    EXPECT_EQ(e.Kind == "tool_call" ? e.ToolName : e.Kind == "request" ? e.Path : e.Raw, c.detail);
  }
}

TEST(WriteTimelineEventTest, LeavesOutEmptyMembers) {
  TimelineEvent e;
  e.ID = 3;
  e.Timestamp = "t";
  e.Kind = "request";
  e.Host = "h";
  e.Method = "GET";
  json::Writer w;
  WriteTimelineEvent(w, e);
  EXPECT_EQ(*w.Finish(), R"({"id":3,"timestamp":"t","kind":"request","host":"h","method":"GET"})");
}

class TimelineRouteTest : public testing::ServerFixture {
 protected:
  RecordedResponse Get(const std::string& target) {
    return Do(testing::Call{.target = target, .headers = {{"Authorization", Bearer()}}});
  }
};

TEST_F(TimelineRouteTest, ASessionsRowsOldestFirst) {
  for (const std::string q : {"", "?pid=0", "?pid=x&limit=3"}) {
    RecordedResponse r = Get("/api/sessions/timeline" + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.body, "{\"error\":\"provide session_id or pid\"}\n");
  }
  std::vector<audit::Entry> rows;
  for (int i = 0; i < 3; ++i) {
    audit::Entry e = testing::ToolRow("a", "tool:step" + std::to_string(i), "2026-01-01T00:00:0" + std::to_string(i) + "Z");
    e.session_id = "sess";
    e.process_pid = 77;
    rows.push_back(e);
  }
  audit::Entry other = rows[0];
  other.session_id = "elsewhere";
  rows.push_back(other);
  testing::Insert(*srv_, rows);
  for (const std::string q : {"?session_id=sess", "?pid=77&session_id=sess", "?session_id=sess&limit=-1"}) {
    SCOPED_TRACE(q);
    RecordedResponse r = Get("/api/sessions/timeline" + q);
    ASSERT_EQ(r.status, 200);
    json::Document d = testing::ParseBody(r.body);
    EXPECT_EQ(*d.Root().FindExact("count")->Int64(), 3);
    const json::Value ev = *d.Root().FindExact("events");
    ASSERT_EQ(ev.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(testing::At(ev, i).FindExact("tool_name")->String(), "step" + std::to_string(i));
    EXPECT_EQ(d.Root().FindExact("session_id")->String(), "sess");
  }
  EXPECT_EQ(Get("/api/sessions/timeline?pid=78").body, "{\"count\":0,\"events\":[],\"pid\":78,\"session_id\":\"\"}\n");
  json::Document by_pid = testing::ParseBody(Get("/api/sessions/timeline?pid=77").body);
  EXPECT_EQ(*by_pid.Root().FindExact("count")->Int64(), 4);
}

}  // namespace
}  // namespace tovra::dashboard
