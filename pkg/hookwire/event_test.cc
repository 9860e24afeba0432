#include "pkg/hookwire/event.h"

#include <gtest/gtest.h>

#include "internal/textfmt/rfc3339.h"

namespace tovra::hookwire {
namespace {

std::chrono::system_clock::time_point T(std::string_view s) { return *textfmt::ParseRFC3339(s); }

TEST(Event, ZeroEventWritesOnlyTheAlwaysKeys) {
  auto got = MarshalEvent(Event{});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got,
            R"({"v":"","platform":"","session_id":"","parent_pid":0,"self_pid":0,"ts":"0001-01-01T00:00:00Z",)"
            R"("tool_name":"","decision":""})");
}

Event FullEvent() {
  Event e;
  e.version = "1";
  e.platform = "claude-code";
  e.declared_platform = "never";
  e.peer_uid = 7;
  e.session_id = "s-1";
  e.parent_pid = 4242;
  e.self_pid = 4243;
  e.ts = T("2026-12-20T07:34:25.1234Z");
  e.tool_name = "Bash";
  e.tool_input = "{ \"command\" : \"ls <a>\" }";
  e.canonical_paths = {"/a"};
  e.inferred_paths = {"/b", "/c"};
  e.declared_command = "ls";
  e.cwd = "/w";
  e.home = "/h";
  e.project_dir = "/p";
  e.user = "u";
  e.decision = "allow";
  e.block_reason = "br";
  e.phase = "pre";
  e.pid_scope = "host";
  e.truncated = {"x"};
  e.tool_use_id = "tu";
  e.generation_id = "g";
  e.turn_index = 3;
  e.tool_output = "out";
  e.exit_code = 0;
  e.duration_ms = 12;
  e.model = "m";
  e.model_id = "mi";
  e.agent_text = "at";
  e.user_prompt = "up";
  e.transcript_path = "/t";
  e.input_tokens = 5;
  e.output_tokens = 6;
  e.harness_agent_id = "ha";
  e.harness_agent_type = "ht";
  e.permission_mode = "pm";
  e.error_message = "em";
  e.failure_type = "ft";
  e.is_interrupt = true;
  e.edit_diff = "[1, 2]";
  e.kind = "k";
  e.hold_budget_ms = 900;
  CommandWord w;
  w.prog = "ls";
  w.argv = {"-l"};
  w.wrappers = {"sudo"};
  w.origin = "top";
  w.depth = 1;
  w.env = {"A=1"};
  w.pipe = 2;
  w.stage = 3;
  w.no_split = true;
  e.command_words = {w};
  e.shell_opaque = {"cap"};
  e.command_words_status = "capped";
  e.command_words_sha256 = "ab";
  e.resolved_programs = {ResolvedProgram{0, "ls", "/bin/ls"}};
  e.resolved_programs_truncated = true;
  return e;
}

constexpr std::string_view kFullEvent =
    R"({"v":"1","platform":"claude-code","session_id":"s-1","parent_pid":4242,"self_pid":4243,)"
    R"("ts":"2026-12-20T07:34:25.1234Z","tool_name":"Bash","tool_input":{"command":"ls \u003ca\u003e"},)"
    R"("canonical_paths":["/a"],"inferred_paths":["/b","/c"],"declared_command":"ls","cwd":"/w","home":"/h",)"
    R"("project_dir":"/p","user":"u","decision":"allow","block_reason":"br","phase":"pre","pid_scope":"host",)"
    R"("truncated":["x"],"tool_use_id":"tu","generation_id":"g","turn_index":3,"tool_output":"out",)"
    R"("exit_code":0,"duration_ms":12,"model":"m","model_id":"mi","agent_text":"at","user_prompt":"up",)"
    R"("transcript_path":"/t","input_tokens":5,"output_tokens":6,"harness_agent_id":"ha",)"
    R"("harness_agent_type":"ht","permission_mode":"pm","error_message":"em","failure_type":"ft",)"
    R"("is_interrupt":true,"edit_diff":[1,2],"kind":"k","hold_budget_ms":900,)"
    R"("command_words":[{"prog":"ls","argv":["-l"],"wrappers":["sudo"],"origin":"top","depth":1,)"
    R"("env":["A=1"],"pipe":2,"stage":3}],"shell_opaque":["cap"],"command_words_status":"capped",)"
    R"("command_words_sha256":"ab","resolved_programs":[{"word":0,"typed":"ls","resolved":"/bin/ls"}],)"
    R"("resolved_programs_truncated":true})";

TEST(Event, FullEventGoldenBytesAndRoundTrip) {
  const Event e = FullEvent();
  auto got = MarshalEvent(e);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, kFullEvent);

  Event back;
  ASSERT_TRUE(UnmarshalEvent(*got, &back));
  // Daemon-only members and no_split never travel; raw members come back compacted.
  Event want = e;
  want.declared_platform.clear();
  want.peer_uid = 0;
  want.command_words[0].no_split = false;
  want.tool_input = R"({"command":"ls \u003ca\u003e"})";
  want.edit_diff = "[1,2]";
  EXPECT_EQ(back, want);
  EXPECT_EQ(*MarshalEvent(back), kFullEvent);
}

TEST(Event, DecodeRules) {
  Event e;
  e.peer_pid = 99;
  ASSERT_TRUE(UnmarshalEvent(
      R"({"TOOL_NAME":"Read","peer_pid":5,"PeerPID":6,"anchor_ident":1,"unknown":{"x":1},"exit_code":null,)"
      R"("ts":"2026-01-02T03:04:05+01:00","tool_input":null})",
      &e));
  EXPECT_EQ(e.tool_name, "Read");
  EXPECT_EQ(e.peer_pid, 99);  // a frame cannot set daemon-only members
  EXPECT_EQ(e.anchor_ident, 0u);
  EXPECT_FALSE(e.exit_code.has_value());
  EXPECT_EQ(textfmt::FormatRFC3339Nano(*e.ts), "2026-01-02T02:04:05Z");
  EXPECT_EQ(e.tool_input, "null");

  Event z;
  ASSERT_TRUE(UnmarshalEvent(R"({"ts":"0001-01-01T00:00:00Z","exit_code":0})", &z));
  EXPECT_FALSE(z.ts.has_value());
  EXPECT_EQ(z.exit_code, 0);

  const std::vector<std::string> bad = {"[]", R"({"parent_pid":"1"})", R"({"ts":5})", R"({"ts":"yesterday"})",
                                        R"({"command_words":{}})", "{", R"({"a":1} x)"};
  for (const auto& b : bad) {
    Event x;
    EXPECT_FALSE(UnmarshalEvent(b, &x)) << b;
  }
}

TEST(Event, DecodeErrorsNameWhatWasExpected) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"ts":5})", "timestamp: input is not a JSON string"},
      {R"({"command_words":{}})",
       "json: cannot decode object into the field Event.command_words of type list of command words"},
      {R"({"resolved_programs":"x"})",
       "json: cannot decode string into the field Event.resolved_programs of type list of resolved programs"},
  };
  for (const auto& [body, text] : cases) {
    Event x;
    auto st = UnmarshalEvent(body, &x);
    ASSERT_FALSE(st) << body;
    EXPECT_EQ(st.error().Text(), text) << body;
  }
}

TEST(Event, InvalidRawMemberFailsTheEncoding) {
  Event e;
  e.tool_input = "{not json";
  EXPECT_FALSE(MarshalEvent(e).has_value());
}

}  // namespace
}  // namespace tovra::hookwire
