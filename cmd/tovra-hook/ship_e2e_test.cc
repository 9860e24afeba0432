// Runs the built tovra-hook on its ship path (--platform P --shape S) against
// a test daemon: for each agent's adapter, payloads in that agent's own hook
// input shape and the exact frame the daemon receives, then the exact
// answer of each agent's shape to each kind of verdict.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "cmd/tovra-hook/ship_samples.h"
#include "cmd/tovra-hook/test_support.h"
#include "internal/json/document.h"
#include "internal/json/writer.h"
#include "internal/paths/paths.h"
#include "pkg/hookwire/event.h"

namespace tovra::hook {
namespace {

using testing::FakeDaemon;
using testing::RunBinary;

constexpr const char* kEnforcedDeny = R"({"version":1,"mode":"enforce","decision":"deny","message":"no rm"})";
constexpr const char* kShadowDeny = R"({"version":1,"mode":"shadow","decision":"deny","message":"no rm"})";
constexpr const char* kEnforcedAsk = R"({"version":1,"mode":"enforce","decision":"ask","message":"sure?"})";
constexpr const char* kAllow = R"({"version":1,"mode":"enforce","decision":"allow"})";

// Every variable an adapter reads; each case starts with none of them set.
const char* const kAgentVars[] = {
    "COPILOT_PROJECT_DIR", "CLAUDE_PROJECT_DIR", "CODEBUDDY_SESSION_ID", "CODEBUDDY_PROJECT_DIR",
    "HERMES_SESSION_ID", "LETTA_HOOK_EVENT", "LETTA_AGENT_ID", "LETTA_WORKING_DIR", "OPENHANDS_EVENT_TYPE",
    "OPENHANDS_TOOL_NAME", "OPENHANDS_SESSION_ID", "OPENHANDS_PROJECT_DIR", "TOVRA_HOOK_EVENT", "DEEPSEEK_ERROR",
    "DEEPSEEK_TOOL_RESULT", "DEEPSEEK_TOOL_SUCCESS", "DEEPSEEK_TOOL_ARGS", "DEEPSEEK_TOOL_NAME",
    "DEEPSEEK_SESSION_ID", "DEEPSEEK_PREVIOUS_MODE", "DEEPSEEK_WORKSPACE", "DEEPSEEK_MODEL",
    "DEEPSEEK_TOOL_CALL_ID", "DEEPSEEK_TOOL_EXIT_CODE", "DEEPSEEK_MESSAGE", "USERNAME"};

// Raw JSON as written by a plain encoder (the wire escapes "<", ">", "&").
std::string Readable(const std::string& raw) {
  if (raw.empty()) return raw;
  auto doc = json::Parse(raw);
  if (!doc) return raw;
  json::WriterOptions o;
  o.escape_html = false;
  auto text = json::Encode(doc->Root(), o);
  return text ? *text : raw;
}

// The frame's fields an adapter decides, "key=value" for each one set.
std::string Summary(const hookwire::Event& e) {
  std::string s;
  auto put = [&s](std::string_view k, std::string_view v) {
    if (v.empty()) return;
    if (!s.empty()) s += "; ";
    s.append(k).append("=").append(v);
  };
  auto join = [](const std::vector<std::string>& v, std::string_view sep) {
    std::string out;
    for (const auto& x : v) out += (out.empty() ? "" : std::string(sep)) + x;
    return out;
  };
  put("tool", e.tool_name);
  put("phase", e.phase);
  put("kind", e.kind);
  if (e.decision != "allow") put("decision", e.decision);
  put("session", e.session_id);
  put("use_id", e.tool_use_id);
  put("cmd", e.declared_command);
  put("paths", join(e.canonical_paths, ","));
  put("input", Readable(e.tool_input));
  put("out", e.tool_output);
  if (e.exit_code) put("exit", std::to_string(*e.exit_code));
  if (e.duration_ms != 0) put("dur", std::to_string(e.duration_ms));
  put("err", e.error_message);
  put("ftype", e.failure_type);
  if (e.is_interrupt) put("intr", "true");
  put("prompt", e.user_prompt);
  put("text", e.agent_text);
  put("model", e.model);
  put("gen", e.generation_id);
  put("transcript", e.transcript_path);
  if (e.input_tokens != 0 || e.output_tokens != 0) put("tokens", fmt::format("{}/{}", e.input_tokens, e.output_tokens));
  put("trunc", join(e.truncated, " | "));
  return s;
}

struct ShipE2E : ::testing::Test {
  testutil::TempEnv env;
  std::string spool = env.Path("spool").string();
  int n = 0;
  ShipE2E() {
    // A hook that abstains before it reads its input closes the pipe that
    // the runner may still be writing.
    ::signal(SIGPIPE, SIG_IGN);
    paths::ResetCacheForTest();
    std::filesystem::create_directories(spool);
    env.SetEnv("TOVRA_HOOK_UNEVALUATED_DIR", spool);
    for (const char* v : kAgentVars) env.UnsetEnv(v);
  }
  ~ShipE2E() override { paths::ResetCacheForTest(); }
  std::string NextSocket() { return env.Path("hook" + std::to_string(n++) + ".sock").string(); }
};

struct FrameCase {
  std::string name;
  std::string input;
  std::map<std::string, std::string> vars;
  std::vector<std::string> frames;  // Summary of each frame, in order
  std::string err;                  // standard error; "*" for anything
  std::vector<std::string> extra = {};  // more arguments
};

// Runs each case with --enforce under an allowing daemon and compares the
// frames the daemon received.
void RunFrames(ShipE2E& t, const std::string& platform, const std::string& shape, const std::vector<FrameCase>& cases) {
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(platform + ": " + c.name);
    testutil::TempEnv scoped;
    for (const auto& [k, v] : c.vars) scoped.SetEnv(k, v);
    const std::string socket = t.NextSocket();
    FakeDaemon daemon(socket, FakeDaemon::Verdict(kAllow));
    std::vector<std::string> args{"--platform", platform, "--shape", shape, "--enforce", "--pid-scope", "host",
                                  "--socket", socket};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = RunBinary(args, c.input);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    if (c.err != "*") EXPECT_EQ(r.err, c.err);
    std::vector<std::string> bodies = daemon.WaitBodies(c.frames.size());
    if (c.frames.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    bodies = daemon.Bodies();
    std::vector<std::string> got;
    for (const std::string& b : bodies) {
      hookwire::Event e;
      ASSERT_TRUE(hookwire::UnmarshalEvent(b, &e)) << b;
      EXPECT_EQ(e.platform, platform);
      EXPECT_GT(e.parent_pid, 0);
      got.push_back(Summary(e));
    }
    std::vector<std::string> want = c.frames;
    if (want.size() > 1) {
      // Sends run one after the other, but the test daemon's workers may book
      // two quick frames in either order.
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(got, want);
  }
}

// The first batch entry's tool_response as the payload writes it.
std::string BatchResponse(const std::string& payload) {
  auto doc = json::Parse(payload);
  if (!doc) return {};
  auto calls = doc->Root().FindExact("tool_calls");
  if (!calls || calls->size() == 0) return {};
  auto r = calls->Elements()[0].FindExact("tool_response");
  return r ? std::string(r->Raw()) : std::string();
}

constexpr const char* kNoInput =
    "(arguments unavailable: no parsable tool_input on a tool event; either the call declared no arguments or the "
    "harness does not spell the field tool_input)";

TEST_F(ShipE2E, GeminiCli) {
  RunFrames(*this, "gemini-cli", "gemini",
            {
                {"captured BeforeTool", testutil::ReadFile(TOVRA_FIXTURES_DIR "/gemini-cli/BeforeTool.json"),
                 {},
                 {"tool=Bash; phase=pre; kind=tool; session=549553c1-0ef4-4e8a-a862-fbd94380e717; cmd=echo hello > "
                  "out.txt; input={\"command\":\"echo hello > out.txt\",\"description\":\"Run the command the test "
                  "asked for\"}; transcript=<RUN>/home/.gemini/tmp/project/chats/"
                  "session-2026-12-27T00-12-549553c1.jsonl"},
                 ""},
                {"captured AfterTool", testutil::ReadFile(TOVRA_FIXTURES_DIR "/gemini-cli/AfterTool.json"),
                 {},
                 {"tool=Bash; phase=post; kind=tool; session=549553c1-0ef4-4e8a-a862-fbd94380e717; cmd=echo hello > "
                  "out.txt; input={\"command\":\"echo hello > out.txt\",\"description\":\"Run the command the test "
                  "asked for\"}; out=<untrusted_context>\nOutput: (empty)\nProcess Group PGID: "
                  "6449\n</untrusted_context>; transcript=<RUN>/home/.gemini/tmp/project/chats/"
                  "session-2026-12-27T00-12-549553c1.jsonl"},
                 ""},
                {"reserved tool name, input as a JSON string",
                 R"({"hook_event_name":"BeforeTool","session_id":"s","tool_name":"tool:x","tool_input":"{\"file_path\":\"/nx/a\"}"})",
                 {},
                 {R"(tool=MCP:tool:x; phase=pre; kind=tool; session=s; paths=/nx/a; input={"file_path":"/nx/a"})"},
                 ""},
                {"blank tool name, no input", R"({"hook_event_name":"AfterTool","session_id":"s","tool_name":" "})",
                 {},
                 {std::string("tool=gemini-cli:unnamed-tool; phase=post; kind=tool; session=s; trunc=") + kNoInput},
                 ""},
                {"AfterAgent", R"({"hook_event_name":"AfterAgent","session_id":"s","prompt_response":"Done."})",
                 {},
                 {"tool=agent:Response; phase=post; kind=narrative; session=s; text=Done."},
                 ""},
                {"AfterAgent without text",
                 R"({"hook_event_name":"AfterAgent","session_id":"s","prompt_response":"[no response text]"})",
                 {},
                 {"tool=agent:Response; phase=post; kind=narrative; session=s"},
                 ""},
                {"BeforeAgent", R"({"hook_event_name":"BeforeAgent","session_id":"s","prompt":"do it"})",
                 {},
                 {"tool=agent:UserPrompt; phase=pre; kind=narrative; session=s; prompt=do it"},
                 ""},
                {"AfterModel sends nothing", R"({"hook_event_name":"AfterModel","session_id":"s"})", {}, {}, ""},
                {"unknown event", R"({"hook_event_name":"Nope","session_id":"s"})", {}, {}, ""},
                {"broken: the rescued members reach the daemon",
                 R"({"hook_event_name":"BeforeTool","session_id":"s","tool_name":"run_shell_command","tool_input":{"command":"ls")",
                 {},
                 {"tool=Bash; phase=pre; kind=tool; session=s; cmd=ls; input={\"_tovra_cut\":\"…[tovra:truncated]\","
                  "\"command\":\"ls\"}; trunc=(stdin did not parse; tool_input members recovered before the first "
                  "error: command)"},
                 ""},
                {"broken beyond repair", "{\"tool_name\":", {}, {},
                 "tovra-hook: gemini-cli decode: payload is not readable JSON\n"},
            });
}

TEST_F(ShipE2E, CopilotCli) {
  const std::string fx = TOVRA_FIXTURES_DIR "/copilot-cli/";
  const std::string sid = "session=aa68e288-9f3a-4192-a4c0-401b69b5fe34";
  RunFrames(*this, "copilot-cli", "copilot-json",
            {
                {"camelCase preToolUse, no event name", testutil::ReadFile(fx + "camel/preToolUse.json"),
                 {{"COPILOT_PROJECT_DIR", "/nx/proj"}},
                 {"tool=Bash; phase=pre; kind=tool; " + sid + R"(; cmd=echo hello > out.txt; input={"command":"echo hello > out.txt"})"},
                 ""},
                {"camelCase postToolUse", testutil::ReadFile(fx + "camel/postToolUse.json"), {},
                 {"tool=Bash; phase=post; kind=tool; " + sid +
                  R"(; cmd=echo hello > out.txt; input={"command":"echo hello > out.txt"}; out=)" +
                  "\n<shellId: 0 completed with exit code 0>"},
                 ""},
                {"snake_case PreToolUse", testutil::ReadFile(fx + "pascal/PreToolUse.json"), {},
                 {"tool=Bash; phase=pre; kind=tool; session=affb30f2-c5c3-4f29-9847-9db0c2c0bc6a" + std::string(R"(; cmd=echo hello > out.txt; input={"command":"echo hello > out.txt"})")},
                 ""},
                {"permissionRequest sends nothing", testutil::ReadFile(fx + "camel/permissionRequest.json"), {}, {}, ""},
                {"hookName view with toolArgs as a string",
                 R"({"hookName":"preToolUse","sessionId":"s","toolName":"view","toolArgs":"{\"path\":\"/nx/f\"}"})", {},
                 {R"(tool=Read; phase=pre; kind=tool; session=s; paths=/nx/f; input={"path":"/nx/f"})"}, ""},
                {"inferred failure", R"({"sessionId":"s","toolName":"bash","toolArgs":{"command":"false"},"error":"boom"})",
                 {},
                 {R"(tool=Bash; phase=post; kind=tool; decision=failed; session=s; cmd=false; input={"command":"false"}; err=boom)"},
                 ""},
                {"error object means pre", R"({"sessionId":"s","toolName":"grep","toolArgs":{},"error":{"message":"m"}})", {},
                 {R"(tool=Grep; phase=pre; kind=tool; session=s; input={})"}, ""},
                {"only a session", R"({"sessionId":"s"})", {},
                 {"tool=agent:Lifecycle:Unknown; kind=narrative; session=s; text=camelCase payload with no recognisable "
                  "event shape"},
                 ""},
                {"unknown hookName", R"({"hookName":"fancyHook","sessionId":"s"})", {},
                 {"tool=agent:Lifecycle:Unknown; kind=narrative; session=s; text=fancyHook"}, ""},
                {"reserved and blank names, numeric tool_use_id",
                 R"({"hook_event_name":"PreToolUse","session_id":"s","tool_name":"agent:x","tool_input":{},"tool_use_id":7})",
                 {}, {R"(tool=MCP:agent:x; phase=pre; kind=tool; session=s; input={})"}, ""},
                {"blank tool name", R"({"hook_event_name":"PostToolUse","session_id":"s","tool_name":"","tool_use_id":"u1"})", {},
                 {"tool=copilot-cli:unnamed-tool; phase=post; kind=tool; session=s; use_id=u1"}, ""},
                {"captured agentStop", testutil::ReadFile(fx + "camel/agentStop.json"), {},
                 {"tool=agent:Lifecycle:Stop; phase=post; kind=narrative; " + sid +
                  "; transcript=<RUN>/home/.copilot/session-state/aa68e288-9f3a-4192-a4c0-401b69b5fe34/events.jsonl"},
                 ""},
                {"captured userPromptSubmitted", testutil::ReadFile(fx + "camel/userPromptSubmitted.json"), {},
                 {"tool=agent:UserPrompt; phase=pre; kind=narrative; " + sid + "; prompt=do the task"}, ""},
                {"broken, event salvaged", R"({"hook_event_name":"PreToolUse","session_id":"s","tool_name":"Bash","tool_input":{"command":"ls" )",
                 {},
                 {"tool=Bash; phase=pre; kind=tool; session=s; cmd=ls; input={\"_tovra_cut\":\"…[tovra:truncated]\","
                  "\"command\":\"ls\"}; trunc=(stdin did not parse; tool_input members recovered before the first "
                  "error: command)"},
                 ""},
            });
}

TEST_F(ShipE2E, Codewhale) {
  RunFrames(*this, "codewhale", "exit2",
            {
                {"tool_call_before from the environment", "",
                 {{"DEEPSEEK_TOOL_ARGS", R"({"command":"ls -la"})"}, {"DEEPSEEK_TOOL_NAME", "exec_shell"},
                  {"DEEPSEEK_SESSION_ID", "s1"}, {"DEEPSEEK_TOOL_CALL_ID", "c1"}, {"DEEPSEEK_MODEL", "m1"}},
                 {R"(tool=Bash; phase=pre; kind=tool; session=s1; use_id=c1; cmd=ls -la; input={"command":"ls -la"}; model=m1)"},
                 ""},
                {"shell_env sends nothing", "",
                 {{"DEEPSEEK_TOOL_ARGS", R"({"command":"ls"})"}, {"DEEPSEEK_TOOL_NAME", "bash"}}, {}, ""},
                {"TOVRA_HOOK_EVENT wins, clipped arguments, relative path",
                 R"({"event":"session_start","session_id":"doc"})",
                 {{"TOVRA_HOOK_EVENT", "tool_call_before"},
                  {"DEEPSEEK_TOOL_ARGS", R"({"command":"cat x","path":"src/a.txt"...[truncated])"},
                  {"DEEPSEEK_TOOL_NAME", "read"},
                  {"DEEPSEEK_WORKSPACE", "/nx/ws"}},
                 {"tool=Read; phase=pre; kind=tool; session=doc; cmd=cat x; paths=/nx/ws/src/a.txt; trunc=(arguments "
                  "unavailable: DEEPSEEK_TOOL_ARGS was clipped by the harness at its 10 000-byte cap (...[truncated] "
                  "marker present))"},
                 ""},
                {"tool_call_after failed", "",
                 {{"DEEPSEEK_TOOL_RESULT", "out"}, {"DEEPSEEK_TOOL_SUCCESS", " FALSE "}, {"DEEPSEEK_TOOL_EXIT_CODE", " 3 "},
                  {"DEEPSEEK_TOOL_NAME", "bash"}, {"DEEPSEEK_TOOL_ARGS", "{}"}, {"DEEPSEEK_SESSION_ID", "s1"}},
                 {"tool=Bash; phase=post; kind=tool; decision=failed; session=s1; input={}; out=out; exit=3"}, ""},
                {"no tool name drops the event", "", {{"TOVRA_HOOK_EVENT", "tool_call_before"}, {"DEEPSEEK_SESSION_ID", "s1"}}, {}, ""},
                {"narrative from the document",
                 R"({"event":"turn_end","session_id":"d","prompt_preview":"p","turn_id":"t1","duration_ms":"12","usage":{"input_tokens":5,"output_tokens":7},"exit_code":0})",
                 {},
                 {"tool=agent:Lifecycle:turn_end; phase=post; kind=narrative; session=d; exit=0; dur=12; text=p; gen=t1; tokens=5/7"},
                 ""},
                {"broken stdin still names its event by the environment", "{not json",
                 {{"DEEPSEEK_PREVIOUS_MODE", "plan"}, {"DEEPSEEK_SESSION_ID", "s1"}},
                 {"tool=agent:Lifecycle:mode_change; phase=post; kind=narrative; session=s1; trunc=(arguments "
                  "unavailable: stdin payload is not valid JSON) | (stdin did not parse; tool_input members recovered "
                  "before the first error: none)"},
                 ""},
                {"no event at all", "", {},  {},
                 "tovra-hook: codewhale decode: no event name: TOVRA_HOOK_EVENT is unset, stdin carries no \"event\" key, "
                 "and the DEEPSEEK_* variables present match no known event\n"},
            });
}

TEST_F(ShipE2E, GrokCli) {
  RunFrames(*this, "grok-cli", "exit2",
            {
                {"PreToolUse bash",
                 R"({"hook_event_name":"PreToolUse","session_id":"s","cwd":"/nx/a","new_cwd":"/nx/b","tool_name":"bash","tool_input":{"command":" ls "}})",
                 {}, {R"(tool=Bash; phase=pre; kind=tool; session=s; cmd=ls; input={"command":" ls "})"}, ""},
                {"PostToolUse with error and output record",
                 R"({"hook_event_name":"PostToolUse","session_id":"s","tool_name":"read_file","tool_input":{"file_path":"/nx/f"},"tool_output":{"success":true,"output":"hi"},"error":"bad"})",
                 {}, {R"(tool=Read; phase=post; kind=tool; decision=failed; session=s; paths=/nx/f; input={"file_path":"/nx/f"}; out=hi; err=bad)"}, ""},
                {"PostToolUseFailure without error keeps allow, empty output record",
                 R"({"hook_event_name":"PostToolUseFailure","session_id":"s","tool_name":"x","tool_output":{"output":""}})",
                 {}, {R"(tool=x; phase=post; kind=tool; session=s; out={"output":""})"}, ""},
                {"no tool name", R"({"hook_event_name":"PreToolUse","session_id":"s"})", {}, {}, ""},
                {"UserPromptSubmit", R"({"hook_event_name":"UserPromptSubmit","session_id":"s","user_prompt":"hi"})", {},
                 {"tool=agent:UserPrompt; phase=pre; kind=narrative; session=s; prompt=hi"}, ""},
                {"unknown event", R"({"hook_event_name":"Other","session_id":"s"})", {}, {}, ""},
                {"broken", "[", {}, {}, "tovra-hook: grok-cli decode: payload is not readable JSON\n"},
            });
}

TEST_F(ShipE2E, QwenCode) {
  const std::string fx = TOVRA_FIXTURES_DIR "/qwen-code/";
  const std::string sid = "session=e472cc45-cc33-40bd-a058-2840f82abdef";
  const std::string gen = "gen=e472cc45-cc33-40bd-a058-2840f82abdef########0";
  const std::string tr = "transcript=<RUN>/home/.qwen/projects/<RUN-ENCODED>-project/chats/e472cc45-cc33-40bd-a058-2840f82abdef.jsonl";
  const std::string input = R"(input={"command":"echo hello > out.txt","description":"Run the command the test asked for"})";
  RunFrames(*this, "qwen-code", "claude-compat",
            {
                {"captured PreToolUse", testutil::ReadFile(fx + "PreToolUse.json"), {},
                 {"tool=Bash; phase=pre; kind=tool; " + sid + "; use_id=toolu_1798330421521_tda1pwln7; cmd=echo hello > out.txt; " +
                  input + "; " + gen + "; " + tr},
                 ""},
                {"captured PostToolBatch", testutil::ReadFile(fx + "PostToolBatch.json"), {},
                 {"tool=Bash; phase=post; kind=tool; " + sid + "; use_id=call_fake_fe1aae53e81e49bd; cmd=echo hello > out.txt; " +
                  input +
                  "; out=" + BatchResponse(testutil::ReadFile(fx + "PostToolBatch.json")) + "; " +
                  gen + "; " + tr},
                 ""},
                {"batch of two, one failed",
                 R"({"hook_event_name":"PostToolBatch","session_id":"s","tool_calls":[{"tool_name":"read_file","tool_input":{"file_path":"/nx/a"},"tool_use_id":"u1","status":"success","tool_response":"ok"},{"tool_name":"replace","tool_input":"{\"file_path\":\"/nx/b\"}","tool_use_id":"u2","status":"error","tool_response":{"error":"denied"}}]})",
                 {},
                 {R"(tool=Read; phase=post; kind=tool; session=s; use_id=u1; paths=/nx/a; input={"file_path":"/nx/a"}; out=ok)",
                  R"(tool=Edit; phase=post; kind=tool; decision=failed; session=s; use_id=u2; paths=/nx/b; input={"file_path":"/nx/b"}; out={"error":"denied"}; err=denied)"},
                 ""},
                {"empty batch reads the top level",
                 R"({"hook_event_name":"PostToolBatch","session_id":"s","tool_calls":[],"tool_name":"x","tool_input":{},"error":"e","is_interrupt":true,"duration_ms":4})",
                 {}, {R"(tool=x; phase=post; kind=tool; decision=failed; session=s; input={}; dur=4; err=e; intr=true)"}, ""},
                {"blank tool name, no input", R"({"hook_event_name":"PreToolUse","session_id":"s","tool_name":"  "})", {},
                 {std::string("tool=qwen-code:unnamed-tool; phase=pre; kind=tool; session=s; trunc=") + kNoInput}, ""},
                {"type mismatch takes the salvage road",
                 R"({"hook_event_name":"PreToolUse","session_id":"s","tool_name":"run_shell_command","timestamp":5,"tool_input":{"command":"ls"}})",
                 {},
                 {"tool=Bash; phase=pre; kind=tool; session=s; trunc=(arguments unavailable: payload did not parse: json: "
                  "cannot decode number 5 into the field payload.timestamp of type string)"},
                 ""},
                {"UserPromptSubmit", R"({"hook_event_name":"UserPromptSubmit","session_id":"s","submitted_prompt":" ","prompt":"hi"})", {},
                 {"tool=agent:UserPrompt; phase=pre; kind=narrative; session=s; prompt=hi"}, ""},
                {"MessageDisplay", R"({"hook_event_name":"MessageDisplay","session_id":"s","last_assistant_message":"done"})", {},
                 {"tool=agent:Response; phase=post; kind=narrative; session=s; text=done"}, ""},
                {"unknown event", R"({"hook_event_name":"Nope","session_id":"s"})", {}, {}, ""},
            });
}

TEST_F(ShipE2E, CodeBuddy) {
  RunFrames(*this, "codebuddy", "claude-compat",
            {
                {"PreToolUse from the environment's session",
                 R"({"hook_event_name":"PreToolUse","tool_name":" Bash ","tool_input":"{\"command\":\"ls\"}","call_id":"c1","model":"m"})",
                 {{"CODEBUDDY_SESSION_ID", "env-s"}},
                 {R"(tool= Bash ; phase=pre; kind=tool; session=env-s; use_id=c1; cmd=ls; input={"command":"ls"}; model=m)"}, ""},
                {"PostToolUse shell result",
                 R"({"hook_event_name":"PostToolUse","session_id":"s","tool_name":"Bash","tool_input":{},"tool_response":{"exitCode":2,"stdout":"o","stderr":"e"}})",
                 {}, {"tool=Bash; phase=post; kind=tool; session=s; input={}; out=o\ne; exit=2"}, ""},
                {"reserved name, string response",
                 R"({"hook_event_name":"PostToolUse","session_id":"s","tool_name":"tool:z","tool_response":"text","error":"x","is_interrupt":true})",
                 {}, {"tool=MCP:tool:z; phase=post; kind=tool; decision=failed; session=s; out=text; err=x; intr=true"}, ""},
                {"blank tool name", R"({"hook_event_name":"PreToolUse","session_id":"s","tool_name":""})", {},
                 {"tool=codebuddy:unnamed-tool; phase=pre; kind=tool; session=s"}, ""},
                {"unknown event becomes a lifecycle event", R"({"hook_event_name":"Brand New","session_id":"s"})", {},
                 {"tool=agent:Lifecycle:Unknown; kind=narrative; session=s; text=Brand New"}, ""},
                {"PermissionRequest sends nothing", R"({"hook_event_name":"PermissionRequest","session_id":"s"})", {}, {}, ""},
                {"narrative prompt", R"({"hook_event_name":"Stop","session_id":"s","prompt":"p","last_assistant_message":"m"})", {},
                 {"tool=agent:Lifecycle:Stop; phase=post; kind=narrative; session=s; prompt=p; text=m"}, ""},
                {"no event name", R"({"session_id":"s"})", {}, {}, "tovra-hook: codebuddy decode: payload is not readable JSON\n"},
            });
}

TEST_F(ShipE2E, HermesAgent) {
  RunFrames(*this, "hermes-agent", "exit2",
            {
                {"pre_tool_call terminal",
                 R"({"hook_event_name":"pre_tool_call","session_id":"s","tool_name":"terminal","tool_input":{"command":"ls"},"extra":{"tool_call_id":"t1","turn_id":"g1","model":"m"}})",
                 {}, {R"(tool=Bash; phase=pre; kind=tool; session=s; use_id=t1; cmd=ls; input={"command":"ls"}; model=m; gen=g1)"}, ""},
                {"transform_terminal_output without a tool",
                 R"({"hook_event_name":"transform_terminal_output","session_id":"s","extra":{"command":" make ","output":"built","returncode":"0","duration_ms":12.9}})",
                 {}, {"tool=Bash; phase=post; kind=tool; session=s; cmd=make; out=built; exit=0; dur=12"}, ""},
                {"relative path, failed status, odd extra member",
                 R"({"hook_event_name":"post_tool_call","session_id":"s","cwd":"/nx/w","tool_name":"read_file","tool_input":{"path":"a/../b.txt"},"extra":{"status":"error","returncode":true,"tool_call_id":"t2"}})",
                 {}, {R"(tool=Read; phase=post; kind=tool; decision=failed; session=s; use_id=t2; paths=/nx/w/b.txt; input={"path":"a/../b.txt"}; err=error; ftype=error)"}, ""},
                {"control characters in the name", "{\"hook_event_name\":\"pre_tool_call\",\"session_id\":\"s\",\"tool_name\":\"\\u0001\\u0002\"}",
                 {}, {"tool=hermes-agent:unrepresentable-name; phase=pre; kind=tool; session=s"}, ""},
                {"session from the environment, null input",
                 R"({"hook_event_name":"pre_tool_call","tool_name":"agent:do","tool_input":null})",
                 {{"HERMES_SESSION_ID", "hs"}}, {"tool=MCP:agent:do; phase=pre; kind=tool; session=hs"}, ""},
                {"transform_llm_output", R"({"hook_event_name":"transform_llm_output","session_id":"s","extra":{"delta":"d","final_response":"f"}})", {},
                 {"tool=agent:Response; phase=post; kind=narrative; session=s; text=d"}, ""},
                {"on_stream_delta sends nothing", R"({"hook_event_name":"on_stream_delta","session_id":"s"})", {}, {}, ""},
                {"broken", R"({"hook_event_name":"pre_tool_call","session_id":"s","tool_name":"patch","extra":{)", {},
                 {"tool=Edit; phase=pre; kind=tool; session=s; input=\"…[tovra:truncated]\"; trunc=(stdin did not "
                  "parse; tool_input members recovered before the first error: none)"},
                 ""},
            });
}

TEST_F(ShipE2E, KimiCode) {
  RunFrames(*this, "kimi-code", "exit2",
            {
                {"PreToolUse with a relative path",
                 R"({"hook_event_name":"PreToolUse","session_id":"s","cwd":"/nx/k","tool_name":"ReadFile","tool_input":"{\"path\":\"./x/y\"}","tool_call_id":"tc"})",
                 {}, {R"(tool=ReadFile; phase=pre; kind=tool; session=s; use_id=tc; paths=/nx/k/x/y; input={"path":"./x/y"})"}, ""},
                {"structured error",
                 R"({"hook_event_name":"PostToolUseFailure","session_id":"s","tool_name":"Bash","tool_input":{"command":"rm"},"error":{"code":"E1","message":"nope"},"tool_output":"o"})",
                 {}, {R"(tool=Bash; phase=post; kind=tool; decision=failed; session=s; cmd=rm; input={"command":"rm"}; out=o; err=nope; ftype=E1)"}, ""},
                {"error false", R"({"hook_event_name":"PostToolUse","session_id":"s","tool_name":"T","error":false})", {},
                 {"tool=T; phase=post; kind=tool; decision=failed; session=s; err=false"}, ""},
                {"prompt parts", R"({"hook_event_name":"UserPromptSubmit","session_id":"s","prompt":[{"type":"text","text":"a"},{"type":"image","text":"x"},{"type":"text","text":""},{"type":"text","text":"b"}]})", {},
                 {"tool=agent:UserPrompt; phase=pre; kind=narrative; session=s; prompt=a\nb"}, ""},
                {"blank tool name", R"({"hook_event_name":"PreToolUse","session_id":"s","tool_name":" "})", {},
                 {"tool=kimi-code:unnamed-tool; phase=pre; kind=tool; session=s"}, ""},
                {"PermissionResult sends nothing", R"({"hook_event_name":"PermissionResult","session_id":"s"})", {}, {}, ""},
                {"cut before any tool input: one unattributed envelope", R"({"tool_name":"Bash",)", {},
                 {"tool=Unidentified; phase=pre; kind=tool; input=\"…[tovra:truncated]\"; trunc=(stdin did not parse; "
                  "tool_input members recovered before the first error: none)"},
                 ""},
                {"not JSON at all", "tool_name Bash", {}, {},
                 "tovra-hook: kimi-code decode: payload is not readable JSON and the event name or tool name could not be "
                 "salvaged; Kimi Code exports no environment variable to recover them from\n"},
            });
}

TEST_F(ShipE2E, LettaCode) {
  RunFrames(*this, "letta-code", "exit2",
            {
                {"event and agent from the environment",
                 R"({"tool_name":"exec_command","tool_input":{"command":"ls"},"tool_call_id":"tc","working_directory":"/nx/l"})",
                 {{"LETTA_HOOK_EVENT", "PreToolUse"}, {"LETTA_AGENT_ID", "agent-1"}},
                 {R"(tool=Bash; phase=pre; kind=tool; session=agent-1; use_id=tc; cmd=ls; input={"command":"ls"})"}, ""},
                {"opaque input, result record, error message",
                 R"({"event_type":"PostToolUse","agent_id":"a","tool_name":"x","tool_input":[],"tool_result":{"status":"error","output":"bad"},"error_message":"worse","error_type":"T"})",
                 {}, {"tool=x; phase=post; kind=tool; decision=failed; session=a; input=[]; out=bad; err=worse; ftype=T; "
                      "trunc=(arguments unavailable: tool_input is absent or not a JSON object)"}, ""},
                {"relative file_path", R"({"event_type":"PreToolUse","agent_id":"a","tool_name":"Write","tool_input":{"file_path":"d/f"},"working_directory":"/nx/w"})", {},
                 {R"(tool=Write; phase=pre; kind=tool; session=a; paths=/nx/w/d/f; input={"file_path":"d/f"})"}, ""},
                {"Stop carries its duration", R"({"event_type":"Stop","agent_id":"a","duration_ms":1500,"assistant_message":"bye"})", {},
                 {"tool=agent:Lifecycle:Stop; phase=post; kind=narrative; session=a; dur=1500; text=bye"}, ""},
                {"key differing in case is not read", R"({"Event_Type":"PreToolUse","agent_id":"a"})", {}, {},
                 "tovra-hook: letta-code decode: payload is not readable JSON and no event name could be recovered from it or from LETTA_HOOK_EVENT\n"},
            });
}

TEST_F(ShipE2E, MistralVibe) {
  RunFrames(*this, "mistral-vibe", "gemini",
            {
                {"pre_tool with a relative path", R"({"hook_event_name":"pre_tool","session_id":"s","cwd":"/nx/m","tool_name":"READ_FILE","tool_input":{"file_path":"a/./b"},"tool_call_id":"c"})", {},
                 {R"(tool=Read; phase=pre; kind=tool; session=s; use_id=c; paths=/nx/m/a/b; input={"file_path":"a/./b"})"}, ""},
                {"drive-letter cwd", R"({"hook_event_name":"pre_tool","session_id":"s","cwd":"C:\\w\\","tool_name":"edit","tool_input":{"file_path":"x/y"}})", {},
                 {R"(tool=Edit; phase=pre; kind=tool; session=s; paths=C:\w\x\y; input={"file_path":"x/y"})"}, ""},
                {"post_tool results", R"({"hook_event_name":"post_tool","session_id":"s","tool_name":"powershell","tool_input":{"command":"dir"},"tool_status":"cancelled","tool_output":{"exit_code":1},"tool_output_text":"t","tool_error":"e","duration_ms":12.7})", {},
                 {R"(tool=Bash; phase=post; kind=tool; session=s; cmd=dir; input={"command":"dir"}; out=t; exit=1; dur=12; err=e; intr=true)"}, ""},
                {"pre_tool without input", R"({"hook_event_name":"pre_tool","session_id":"s","tool_name":"tool:X"})", {},
                 {std::string("tool=MCP:tool:X; phase=pre; kind=tool; session=s; trunc=") + kNoInput}, ""},
                {"post_agent", R"({"hook_event_name":"post_agent","session_id":"s","tool_call_id":"c"})", {},
                 {"tool=agent:Lifecycle:post_agent; phase=post; kind=narrative; session=s; use_id=c"}, ""},
            });
}

TEST_F(ShipE2E, OpenHands) {
  RunFrames(*this, "openhands", "exit2",
            {
                {"file_editor view", R"({"event_type":"PreToolUse","session_id":"s","working_dir":"/nx/o","tool_name":"file_editor","tool_input":{"command":"view","path":"r.txt"}})", {},
                 {R"(tool=Read; phase=pre; kind=tool; session=s; paths=/nx/o/r.txt; input={"command":"view","path":"r.txt"})"}, ""},
                {"file_editor create, terminal", R"({"event_type":"PreToolUse","session_id":"s","tool_name":"file_editor","tool_input":{"command":"create","path":"/nx/n"}})", {},
                 {R"(tool=Write; phase=pre; kind=tool; session=s; paths=/nx/n; input={"command":"create","path":"/nx/n"})"}, ""},
                {"terminal post with exit and error", R"({"event_type":"PostToolUse","tool_name":"terminal","tool_input":{"command":"make"},"tool_response":{"exit_code":1,"is_error":true}})",
                 {{"OPENHANDS_SESSION_ID", "env-s"}},
                 {R"(tool=Bash; phase=post; kind=tool; decision=failed; session=env-s; cmd=make; input={"command":"make"}; out={"exit_code":1,"is_error":true}; exit=1)"}, ""},
                {"no tool name anywhere", R"({"event_type":"PreToolUse","session_id":"s"})", {}, {}, ""},
                {"broken, event and tool from the environment", "{\"session_id\":\"s\",",
                 {{"OPENHANDS_EVENT_TYPE", "PreToolUse"}, {"OPENHANDS_TOOL_NAME", "terminal"}},
                 {"tool=Bash; phase=pre; kind=tool; session=s; input=\"…[tovra:truncated]\"; trunc=(arguments "
                  "unavailable: unexpected end of JSON input) | (stdin did not parse; tool_input members recovered "
                  "before the first error: none)"},
                 ""},
                {"UserPromptSubmit", R"({"event_type":"UserPromptSubmit","session_id":"s","message":"hello"})", {},
                 {"tool=agent:UserPrompt; phase=pre; kind=narrative; session=s; prompt=hello"}, ""},
            });
}

// One decision-carrying payload per agent, and what each of the four kinds
// of verdict makes of it in that agent's shape.
TEST_F(ShipE2E, AnswersInEachShape) {
  const std::vector<testing::ShipSample>& agents = testing::ShipSamples();
  const std::string deny_r = "Tovra: no rm";
  const std::string ask_r =
      "Tovra: Tovra approval unavailable: broker did not hold. Your organization requires approval for this action. "
      "sure?";
  const std::string banner = "tovra: BLOCKED \xe2\x80\x94 ";
  struct Want {
    std::string out, err;
    int code;
  };
  auto refusal = [&](const std::string& shape, const std::string& r) -> Want {
    if (shape == "exit2") return {"", r + "\n", 2};
    if (shape == "claude-compat") return {"", banner + r + "\n", 2};
    if (shape == "gemini") return {R"({"decision":"deny","reason":")" + r + "\"}\n", "", 0};
    return {R"({"permissionDecision":"deny","permissionDecisionReason":")" + r + "\"}\n", banner + r + "\n", 2};
  };
  for (const testing::ShipSample& a : agents) {
    testutil::TempEnv scoped;
    for (const auto& [k, v] : a.vars) scoped.SetEnv(k, v);
    const std::vector<std::pair<std::string, Want>> verdicts{
        {kEnforcedDeny, refusal(a.shape, deny_r)},
        {kShadowDeny, {"", "", 0}},
        {kEnforcedAsk, refusal(a.shape, ask_r)},
        {kAllow, {"", "", 0}},
    };
    for (const auto& [verdict, want] : verdicts) {
      SCOPED_TRACE(a.platform + " answered " + verdict);
      const std::string socket = NextSocket();
      FakeDaemon daemon(socket, FakeDaemon::Verdict(verdict));
      auto r = RunBinary({"--platform", a.platform, "--shape", a.shape, "--enforce", "--pid-scope", "host", "--socket",
                          socket},
                         a.input);
      EXPECT_EQ(r.out, want.out);
      EXPECT_EQ(r.err, want.err);
      EXPECT_EQ(r.code, want.code);
      EXPECT_EQ(daemon.WaitBodies(1).size(), 1u);
    }
  }
}

// The command line against the fleet table and the manifests, and the wait
// rule: what is sent, what waits, and what the agent sees.
TEST_F(ShipE2E, PathRules) {
  constexpr const char* kGemini =
      R"({"hook_event_name":"BeforeTool","session_id":"s","tool_name":"run_shell_command","tool_input":{"command":"rm x"}})";
  constexpr const char* kGeminiPost =
      R"({"hook_event_name":"AfterTool","session_id":"s","tool_name":"run_shell_command","tool_input":{"command":"rm x"}})";
  constexpr const char* kGeminiNarrative = R"({"hook_event_name":"BeforeAgent","session_id":"s","prompt":"rm x"})";
  struct Case {
    std::string name;
    std::vector<std::string> args;  // after --socket
    std::string input;
    bool daemon;  // a daemon listens and denies
    std::size_t frames;
    std::string out, err;
    int code;
  };
  const std::string gemini_deny = "{\"decision\":\"deny\",\"reason\":\"Tovra: no rm\"}\n";
  const std::vector<Case> cases{
      {"earlier copilot shape is honoured", {"--platform", "copilot-cli", "--shape", "claude-compat", "--enforce"},
       R"({"sessionId":"s","toolName":"bash","toolArgs":{"command":"rm x"}})", true, 1,
       "{\"permissionDecision\":\"deny\",\"permissionDecisionReason\":\"Tovra: no rm\"}\n",
       "tovra-hook: --shape \"claude-compat\" for copilot-cli is the shape before copilot-json; honouring it as "
       "copilot-json (re-run `tovra onboard` to rewrite the entry)\ntovra: BLOCKED \xe2\x80\x94 Tovra: no rm\n",
       2},
      {"contract mismatch", {"--platform", "gemini-cli", "--shape", "exit2", "--enforce"}, kGemini, true, 0, "",
       "tovra-hook: --shape \"exit2\" is not gemini-cli's deny contract (gemini); abstaining\n", 0},
      {"in-process refused", {"--platform", "tabnine", "--shape", "in-process", "--enforce"}, kGemini, true, 0, "",
       "tovra-hook: --shape \"in-process\" is not tabnine's deny contract (in-process); abstaining\n", 0},
      {"dark platform", {"--platform", "kiro", "--shape", "exit2", "--enforce"}, kGemini, true, 0, "",
       "tovra-hook: kiro has no adapter in this build (dark); abstaining\n", 0},
      {"unlisted platform", {"--platform", "nobody", "--shape", "exit2", "--enforce"}, kGemini, true, 0, "",
       "tovra-hook: unknown --platform \"nobody\" for the ship path; abstaining\n", 0},
      {"without --enforce nothing waits", {"--platform", "gemini-cli", "--shape", "gemini"}, kGemini, true, 1, "", "", 0},
      {"a post event never waits", {"--platform", "gemini-cli", "--shape", "gemini", "--enforce"}, kGeminiPost, true, 1,
       "", "", 0},
      {"a narrative event never waits", {"--platform", "gemini-cli", "--shape", "gemini", "--enforce"}, kGeminiNarrative,
       true, 1, "", "", 0},
      {"enforced deny", {"--platform", "gemini-cli", "--shape", "gemini", "--enforce"}, kGemini, true, 1, gemini_deny, "",
       0},
      {"a pre event that carries no decision never waits", {"--platform", "qwen-code", "--shape", "claude-compat", "--enforce"},
       R"({"hook_event_name":"PermissionRequest","session_id":"s","tool_name":"run_shell_command","tool_input":{"command":"rm x"}})",
       true, 1, "", "", 0},
      {"daemon gone, deny policy: refusal, then the send line",
       {"--platform", "grok-cli", "--shape", "exit2", "--enforce", "--on-unreachable", "deny"},
       R"({"hook_event_name":"PreToolUse","session_id":"s","tool_name":"bash","tool_input":{"command":"rm x"}})", false, 0,
       "", "*", 2},
      {"daemon gone, fail open", {"--platform", "grok-cli", "--shape", "exit2", "--enforce"},
       R"({"hook_event_name":"PreToolUse","session_id":"s","tool_name":"bash","tool_input":{"command":"rm x"}})", false, 0,
       "", "*", 0},
      {"container scope without a session is dropped",
       {"--platform", "gemini-cli", "--shape", "gemini", "--enforce", "--pid-scope", "container"},
       R"({"hook_event_name":"BeforeTool","tool_name":"x","tool_input":{}})", true, 0, "",
       "tovra-hook: gemini-cli: dropping event: container scope (flag) with no session id: dropping rather than "
       "attributing this event to whatever the host pid resolves to\n",
       0},
      {"an envelope the daemon would refuse is dropped", {"--platform", "codebuddy", "--shape", "claude-compat", "--enforce"},
       R"({"hook_event_name":"PreToolUse","session_id":"s","tool_name":")" + std::string(1030, 'x') + "\"}", true, 0, "",
       "tovra-hook: codebuddy: dropping event: tool_name is 1030 bytes, over the daemon's 1024 limit\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string socket = NextSocket();
    std::optional<FakeDaemon> daemon;
    if (c.daemon) daemon.emplace(socket, FakeDaemon::Verdict(kEnforcedDeny));
    std::vector<std::string> args = c.args;
    if (std::find(args.begin(), args.end(), "--pid-scope") == args.end()) {
      args.insert(args.end(), {"--pid-scope", "host"});
    }
    args.insert(args.end(), {"--socket", socket});
    auto r = RunBinary(args, c.input);
    EXPECT_EQ(r.out, c.out);
    if (c.err != "*") EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.code, c.code);
    if (daemon) {
      daemon->WaitBodies(c.frames);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(daemon->Bodies().size(), c.frames);
    }
    if (c.name.starts_with("daemon gone, deny")) {
      EXPECT_TRUE(r.err.starts_with("Tovra: Tovra sidecar unreachable: ")) << r.err;
      EXPECT_NE(r.err.find("\ntovra-hook: grok-cli send: dial: "), std::string::npos) << r.err;
    }
    if (c.name == "daemon gone, fail open") EXPECT_TRUE(r.err.starts_with("tovra-hook: grok-cli send: dial: ")) << r.err;
  }
}

// A batch of two decision-carrying calls: only the first waits for its
// verdict; the second is sent without waiting.
TEST_F(ShipE2E, OnlyTheFirstEnvelopeWaits) {
  const std::string input =
      R"({"hook_event_name":"PreToolUse","session_id":"s","tool_calls":[{"tool_name":"first","tool_input":{}},{"tool_name":"second","tool_input":{}}]})";
  for (const std::string denied : {"first", "second"}) {
    SCOPED_TRACE("the daemon denies " + denied);
    const std::string socket = NextSocket();
    FakeDaemon daemon(socket, [denied](hookpipe::Conn& c, const std::string& body) {
      hookwire::Event e;
      const bool deny = hookwire::UnmarshalEvent(body, &e) && e.tool_name == denied;
      FakeDaemon::Verdict(deny ? kEnforcedDeny : kAllow)(c, body);
    });
    auto r = RunBinary({"--platform", "qwen-code", "--shape", "claude-compat", "--enforce", "--pid-scope", "host",
                        "--socket", socket},
                       input);
    EXPECT_EQ(daemon.WaitBodies(2).size(), 2u);
    if (denied == "first") {
      EXPECT_EQ(r.code, 2);
      EXPECT_EQ(r.err, "tovra: BLOCKED \xe2\x80\x94 Tovra: no rm\n");
    } else {
      EXPECT_EQ(r.code, 0);
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(r.out, "");
  }
}

// Input over 1 MiB: cut, its tool input marked and noted, still sent.
TEST_F(ShipE2E, OversizedInputIsCutAndMarked) {
  const std::string socket = NextSocket();
  FakeDaemon daemon(socket, FakeDaemon::Verdict(kAllow));
  const std::string big = R"({"hook_event_name":"BeforeTool","session_id":"s","tool_name":"write_file","tool_input":{"file_path":"/nx/f","content":")" +
                          std::string(1100000, 'c') + "\"}}";
  auto r = RunBinary({"--platform", "gemini-cli", "--shape", "gemini", "--enforce", "--pid-scope", "host", "--socket",
                      socket},
                     big);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  auto bodies = daemon.WaitBodies(1);
  ASSERT_EQ(bodies.size(), 1u);
  hookwire::Event e;
  ASSERT_TRUE(hookwire::UnmarshalEvent(bodies[0], &e));
  EXPECT_EQ(e.tool_name, "write_file");
  EXPECT_EQ(Readable(e.tool_input), R"({"content":"…[tovra:truncated]","file_path":"/nx/f"})");
  EXPECT_EQ(e.canonical_paths, std::vector<std::string>{"/nx/f"});
  EXPECT_EQ(e.truncated,
            std::vector<std::string>{"(stdin exceeded the 1048576-byte read cap and was cut; tool_input members "
                                     "recovered before the cut: file_path)"});
}

}  // namespace
}  // namespace tovra::hook
