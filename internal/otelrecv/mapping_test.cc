#include "internal/otelrecv/mapping.h"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/otelrecv/test_support.h"
#include "internal/unisession/session_ids.h"

namespace tovra::otelrecv {
namespace {

using testing::DropsFixture;
using testing::FakeSessions;

otlp_common::KeyValue KV(std::string key, std::string value) {
  otlp_common::KeyValue kv;
  kv.set_key(std::move(key));
  kv.mutable_value()->set_string_value(std::move(value));
  return kv;
}

otlp_logs::LogRecord Record(std::initializer_list<std::pair<std::string, std::string>> attrs) {
  otlp_logs::LogRecord r;
  for (const auto& [k, v] : attrs) *r.add_attributes() = KV(k, v);
  r.set_time_unix_nano(1700000000123456789ULL);
  return r;
}

const Peer kTracked{4242, 1, 0, true, true};

class MappingTest : public DropsFixture {};

TEST(ActionForEventTest, NamesAndPrefixes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"claude_code.api_request", "API_CALL"},
      {"codex.tool_decision", "TOOL_DECISION"},
      {"gemini_cli.user_prompt", "LLM_USER_PROMPT"},
      {"gemini.api_error", "API_ERROR"},
      {"claude_code.codex.api_request", "API_CALL"},
      {"codex_tool_result", "TOOL_RESULT"},
      {"assistant_response", "LLM_ASSISTANT_TEXT"},
      {"Claude_Code.api_request", "OTEL_EVENT"},
      {"claude_code.hook_execution_start", "OTEL_EVENT"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ActionForEvent(name), want) << name;
}

TEST(AnyValueTest, ValueTexts) {
  otlp_common::AnyValue v;
  EXPECT_EQ(AnyValueToString(v), "");
  v.set_int_value(42);
  EXPECT_EQ(AnyValueToString(v), "42");
  v.set_bool_value(true);
  EXPECT_EQ(AnyValueToString(v), "true");
  v.set_bytes_value("raw");
  EXPECT_EQ(AnyValueToString(v), "raw");
  otlp_common::AnyValue arr;
  arr.mutable_array_value()->add_values()->set_int_value(1);
  arr.mutable_array_value()->add_values()->set_string_value("a<");
  arr.mutable_array_value()->add_values();
  EXPECT_EQ(AnyValueToString(arr), R"(["1","a\u003c",""])");
  otlp_common::AnyValue kv;
  auto* b = kv.mutable_kvlist_value()->add_values();
  b->set_key("b");
  b->mutable_value()->set_int_value(1);
  auto* a = kv.mutable_kvlist_value()->add_values();
  a->set_key("a");
  a->mutable_value()->set_int_value(2);
  auto* empty = kv.mutable_kvlist_value()->add_values();
  empty->set_key("");
  empty->mutable_value()->set_string_value("kept");
  EXPECT_EQ(AnyValueToString(kv), R"({"":"kept","a":"2","b":"1"})");
  otlp_common::AnyValue none;
  none.mutable_array_value();
  EXPECT_EQ(AnyValueToString(none), "[]");
  none.mutable_kvlist_value();
  EXPECT_EQ(AnyValueToString(none), "{}");
}

TEST(AnyValueTest, DoubleForms) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1000000, "1e+06"},   {1234567, "1.234567e+06"}, {0.00001, "1e-05"}, {0.0001, "0.0001"},
      {123456, "123456"},   {1.5, "1.5"},              {0.5, "0.5"},       {-2.25, "-2.25"},
      {std::nan(""), "NaN"}, {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatDouble(v), want) << want;
}

TEST(AnyValueTest, NestedTextsStayWithinTheBudget) {
  // Each level escapes the one below it; 40 levels (well within what the
  // decoders accept) would otherwise write terabytes.
  for (int levels : {40, 300}) {
    otlp_common::AnyValue root;
    otlp_common::AnyValue* cur = &root;
    for (int i = 0; i < levels; ++i) cur = cur->mutable_array_value()->add_values();
    cur->set_string_value("deep\"quote");
    const std::string text = AnyValueToString(root);
    EXPECT_LE(text.size(), static_cast<std::size_t>(kValueTextCap)) << levels;
    EXPECT_TRUE(text.starts_with("[\"[\\\"")) << levels;
  }
  // A shallow value is written whole.
  otlp_common::AnyValue two;
  two.mutable_array_value()->add_values()->mutable_array_value()->add_values()->set_string_value("x");
  EXPECT_EQ(AnyValueToString(two), R"(["[\"x\"]"])");
}

TEST_F(MappingTest, LogRecordFields) {
  otlp_logs::LogRecord r = Record({{"event.name", "claude_code.tool_result"}, {"tool_name", "Bash"},
                                   {"model", "m1"}, {"", "dropped"}, {"user.id", "u1"}, {"terminal.type", "tty"}});
  r.mutable_body()->set_string_value("  hi  ");
  TextMap res = {{"service.name", "claude-code"}, {"service.version", "2.1"}};
  auto e = MapLogRecord(res, r, "org-1", nullptr, Peer{});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->schema_version, 2);
  EXPECT_EQ(e->source, "otel");
  EXPECT_EQ(e->org_id, "org-1");
  EXPECT_EQ(e->action_type, "TOOL_RESULT");
  EXPECT_EQ(e->tool_name, "Bash");
  EXPECT_EQ(e->model, "m1");
  EXPECT_EQ(e->platform, "claude-code");
  EXPECT_EQ(e->timestamp.unix_seconds, 1700000000);
  EXPECT_EQ(e->timestamp.nanos, 123456789);
  EXPECT_EQ(e->event_id.size(), 36u);
  EXPECT_EQ(e->arguments,
            R"({"_body":"hi","event.name":"claude_code.tool_result","model":"m1","terminal.type":"tty","tool_name":"Bash","user.id":"u1"})");
  EXPECT_THAT(e->labels, ::testing::UnorderedElementsAre(
                             ::testing::Pair("event_name", "claude_code.tool_result"),
                             ::testing::Pair("platform_source", "service_name_alias"), ::testing::Pair("user.id", "u1"),
                             ::testing::Pair("terminal.type", "tty"), ::testing::Pair("service.name", "claude-code"),
                             ::testing::Pair("service.version", "2.1"),
                             ::testing::Pair("otel.sender", "peer_unresolved")));
  EXPECT_TRUE(e->session_id.empty());
}

TEST_F(MappingTest, EventNameFieldTimesAndBody) {
  otlp_logs::LogRecord r;
  *r.add_attributes() = KV("event.name", "");
  r.set_event_name("user_prompt");
  r.set_observed_time_unix_nano(5000000007ULL);
  auto e = MapLogRecord({}, r, "o", nullptr, Peer{});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->action_type, "LLM_USER_PROMPT");
  EXPECT_EQ(e->timestamp.unix_seconds, 5);
  EXPECT_EQ(e->timestamp.nanos, 7);
  EXPECT_EQ(e->labels.at("event_name"), "user_prompt");

  otlp_logs::LogRecord blank;
  blank.set_event_name("x");
  blank.mutable_body()->set_string_value("   ");
  const auto before = std::chrono::system_clock::now();
  auto b = MapLogRecord({}, blank, "o", nullptr, Peer{});
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->arguments.empty());
  EXPECT_GE(b->timestamp.unix_seconds, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());

  otlp_logs::LogRecord none;
  EXPECT_FALSE(MapLogRecord({}, none, "o", nullptr, Peer{}));
  EXPECT_EQ(Dropped("otel_platform", "service_name_missing"), 2u);
}

TEST_F(MappingTest, SessionJoin) {
  FakeSessions s;
  s.live[4242] = FakeSessions::Make("local-1", 4242, "claude-code");
  s.others["taken"] = 1;
  const std::string long_id(129, 'x');
  struct Case {
    std::string name;
    SessionResolver* sessions;
    Peer peer;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::string want_session;  // the cloud id of this name; empty: no session
    std::string join, unjoined, label;
    std::string drop;
  };
  const std::vector<Case> cases = {
      {"tracked sender, unknown claim", &s, kTracked, {{"session.id", "abc"}}, "local-1", "tracked", "", "abc", ""},
      {"claim bound elsewhere", &s, kTracked, {{"session.id", "taken"}}, "taken", "unjoined",
       "session_id_not_peer", "taken", "session_id_not_peer"},
      {"no resolver", nullptr, kTracked, {{"session.id", "abc"}}, "abc", "unjoined", "no_resolver", "abc",
       "no_resolver"},
      {"pid 0", &s, Peer{0, 0, 0, false, true}, {{"session.id", "abc"}}, "abc", "unjoined", "peer_unresolved", "abc",
       "peer_unresolved"},
      {"untracked pid", &s, Peer{7, 0, 0, true, true}, {{"session.id", "abc"}}, "abc", "unjoined", "peer_untracked",
       "abc", "peer_untracked"},
      {"blanks around the claim", nullptr, kTracked, {{"session.id", "  abc  "}}, "  abc  ", "unjoined",
       "no_resolver", "abc", "no_resolver"},
      {"conversation id only", nullptr, kTracked, {{"conversation.id", "c1"}}, "c1", "unjoined", "no_resolver", "",
       "no_resolver"},
      {"oversize id", nullptr, kTracked, {{"session.id", long_id}}, long_id, "unjoined", "no_resolver", "",
       "session_id_oversize"},
      {"no claim, tracked sender", &s, kTracked, {}, "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    otlp_logs::LogRecord r;
    r.set_event_name("claude_code.api_request");
    for (const auto& [k, v] : c.attrs) *r.add_attributes() = KV(k, v);
    const std::uint64_t drops_before = c.drop.empty() ? 0 : Dropped("otel_session", c.drop);
    auto e = MapLogRecord({{"service.name", "claude-code"}}, r, "o", c.sessions, c.peer);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->session_id, c.want_session.empty() ? "" : unisession::CloudSessionUUID(c.want_session));
    const auto label = [&](const char* k) { return e->labels.count(k) ? e->labels.at(k) : std::string(); };
    EXPECT_EQ(label("otel.session.join"), c.join);
    EXPECT_EQ(label("otel.session.unjoined"), c.unjoined);
    EXPECT_EQ(label("otel.session.id"), c.label);
    if (!c.drop.empty()) EXPECT_EQ(Dropped("otel_session", c.drop), drops_before + 1);
    EXPECT_EQ(label("otel.sender"), c.peer.pid > 0 ? "peer_resolved" : "peer_unresolved");
    EXPECT_EQ(label("process_pid"), c.peer.pid > 0 ? std::to_string(c.peer.pid) : "");
  }
}

TEST_F(MappingTest, SpanFields) {
  otlp_trace::Span sp;
  sp.set_name("claude_code.tool");
  *sp.add_attributes() = KV("function_name", "Read");
  *sp.add_attributes() = KV("gen_ai.response.model", "m2");
  *sp.add_attributes() = KV("_span.name", "spoofed");
  sp.set_end_time_unix_nano(9000000000ULL);
  auto e = MapSpan({}, sp, "o", nullptr, Peer{});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->tool_name, "Read");
  EXPECT_EQ(e->model, "m2");
  EXPECT_EQ(e->timestamp.unix_seconds, 9);
  EXPECT_EQ(e->arguments, R"({"_span.name":"claude_code.tool","function_name":"Read","gen_ai.response.model":"m2"})");
  otlp_trace::Span bare;
  bare.set_name("s");
  EXPECT_EQ(MapSpan({}, bare, "o", nullptr, Peer{})->arguments, R"({"_span.name":"s"})");
  otlp_trace::Span unnamed;
  EXPECT_FALSE(MapSpan({}, unnamed, "o", nullptr, Peer{}));
}

}  // namespace
}  // namespace tovra::otelrecv
