// The adapters in-process: the identity aliases each one collects and the
// decode results a frame does not show.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/tovra-hook/fleet.h"
#include "hooks/shared/manifest/registry.h"

namespace tovra::hook {
namespace {

struct MapEnv final : adapter::Env {
  std::map<std::string, std::string, std::less<>> vars;
  std::string cwd = "/nx/cwd";
  std::string CWD() const override { return cwd; }
  std::string Get(std::string_view name) const override {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  }
};

using Vars = std::map<std::string, std::string, std::less<>>;

// One payload through the ship platform's adapter, with its app's manifest,
// the variables and an anchor of the given user.
Result<adapter::Out> DecodeAs(const apps::Registry& reg, const std::string& platform, std::string_view input,
                              const Vars& vars = {}, const std::string& user = "") {
  auto entry = LookupShipPlatform(platform);
  MapEnv env;
  env.vars = vars;
  adapter::In in;
  in.raw = input;
  in.manifest = reg.Find(entry->app);
  in.env = &env;
  in.anchor = {1, 2, "host", "flag", user};
  return entry->adapter()->Decode(in);
}

std::string Aliases(const std::vector<identity::Alias>& aliases) {
  std::string s;
  for (const auto& a : aliases) {
    if (!s.empty()) s += "; ";
    s += a.kind + "=" + a.value + " (" + a.quality + ", " + a.source + ")";
  }
  return s;
}

struct Case {
  std::string platform, name, input;
  std::map<std::string, std::string, std::less<>> vars;
  std::string raw_event, aliases;
  std::size_t events;
};

TEST(Adapters, AliasesAndRawEvents) {
  auto reg = apps::Load();
  ASSERT_TRUE(reg) << reg.error().Text();
  const std::string long_reserved = "tool:" + std::string(1016, 'x');  // 1021 bytes
  const std::vector<Case> cases{
      {"copilot-cli", "permission request: aliases, no event",
       R"({"hookName":"permissionRequest","sessionId":"s","agentId":"a","agentName":"n","tool_use_id":"u"})", {},
       "PermissionRequest", "session_id=s (alias, payload); agent_id=a (stable, payload); agent_name=n (alias, payload); "
       "tool_use_id=u (stable, payload)", 0},
      {"copilot-cli", "numeric tool_use_id", R"({"hook_event_name":"PreToolUse","session_id":"s","tool_use_id":7})", {},
       "PreToolUse", "session_id=s (alias, payload)", 1},
      {"gemini-cli", "shell alias", R"({"hook_event_name":"BeforeTool","session_id":"s","tool_name":"run_shell_command"})",
       {}, "BeforeTool", "session_id=s (alias, payload); tool_name_raw=run_shell_command (alias, payload)", 1},
      {"gemini-cli", "long reserved name is malformed",
       R"({"hook_event_name":"BeforeTool","session_id":"s","tool_name":")" + long_reserved + "\"}", {}, "BeforeTool",
       "session_id=s (alias, payload); tool_name_raw=" + long_reserved + " (malformed, payload)", 1},
      {"qwen-code", "aliases", R"({"hook_event_name":"PreToolUse","session_id":"s","prompt_id":"p","tool_use_id":"u","tool_call_id":"c","agent_id":"a","tool_name":" read_file "})",
       {}, "PreToolUse",
       "session_id=s (alias, payload); prompt_id=p (alias, payload); tool_use_id=u (stable, payload); tool_call_id=c "
       "(alias, payload); agent_id=a (stable, payload); tool_name_raw=read_file (alias, payload)",
       1},
      {"qwen-code", "canonical name gives no raw alias", R"({"hook_event_name":"PreToolUse","tool_name":"Bash"})", {},
       "PreToolUse", "", 1},
      {"codebuddy", "session from the environment is no alias",
       R"({"hook_event_name":"PreToolUse","tool_use_id":" ","call_id":"c"})", {{"CODEBUDDY_SESSION_ID", "e"}},
       "PreToolUse", "tool_use_id=c (stable, payload)", 1},
      {"codewhale", "blank environment session gives none",
       R"({"event":"turn_end","session_id":"doc","turn_id":"t","agent_id":"a"})", {{"DEEPSEEK_SESSION_ID", " "}},
       "turn_end", "turn_id=t (alias, payload); agent_id=a (alias, payload)", 1},
      {"codewhale", "shell_env gives aliases only", "",
       {{"DEEPSEEK_TOOL_ARGS", "{}"}, {"DEEPSEEK_TOOL_NAME", "bash"}, {"DEEPSEEK_TOOL_CALL_ID", "c"}}, "shell_env",
       "tool_call_id=c (alias, env)", 0},
      {"hermes-agent", "extra ids", R"({"hook_event_name":"on_stream_delta","session_id":"s","profile":"p","extra":{"parent_session_id":"ps","task_id":"t","turn_id":"g","tool_call_id":"c","api_request_id":"r","status":5}})",
       {}, "on_stream_delta",
       "session_id=s (alias, payload); parent_session_id=ps (alias, payload); task_id=t (alias, payload); turn_id=g "
       "(alias, payload); tool_call_id=c (stable, payload); api_request_id=r (alias, payload); profile=p (alias, payload)",
       0},
      {"kimi-code", "aliases", R"({"hook_event_name":"PermissionResult","session_id":"s","tool_call_id":"c"})", {},
       "PermissionResult", "session_id=s (alias, payload); tool_call_id=c (stable, payload)", 0},
      {"letta-code", "agent id from the environment", R"({"event_type":"Notification","conversation_id":"cv"})",
       {{"LETTA_AGENT_ID", "la"}}, "Notification",
       "agent_id=la (alias, payload); conversation_id=cv (alias, payload)", 1},
      {"mistral-vibe", "raw tool names", R"({"hook_event_name":"pre_tool","session_id":"s","tool_call_id":"c","parent_session_id":"p","tool_name":"Bash"})",
       {}, "pre_tool",
       "session_id=s (alias, payload); tool_call_id=c (stable, payload); parent_session_id=p (alias, payload); "
       "tool_name_raw=Bash (alias, payload)",
       1},
      {"openhands", "session from the environment", R"({"event_type":"Stop"})", {{"OPENHANDS_SESSION_ID", "e"}}, "Stop",
       "session_id=e (alias, env)", 1},
      {"grok-cli", "one alias", R"({"hook_event_name":"Stop","session_id":"s"})", {}, "Stop",
       "session_id=s (alias, payload)", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform + ": " + c.name);
    auto entry = LookupShipPlatform(c.platform);
    ASSERT_TRUE(entry && entry->adapter);
    const adapter::Adapter& agent = *entry->adapter();
    EXPECT_EQ(agent.App(), entry->app);
    ASSERT_NE(reg->Find(entry->app), nullptr);
    auto out = DecodeAs(*reg, c.platform, c.input, c.vars, "u");
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(out->raw_event, c.raw_event);
    EXPECT_EQ(Aliases(out->aliases), c.aliases);
    EXPECT_EQ(out->events.size(), c.events);
    for (const auto& e : out->events) {
      EXPECT_EQ(e.user, "u");
      EXPECT_EQ(e.parent_pid, 2);
      EXPECT_EQ(e.platform, c.platform);
    }
  }
}

TEST(Adapters, TooLongReservedNamesFallBack) {
  auto reg = apps::Load();
  ASSERT_TRUE(reg);
  const std::string long_reserved = "tool:" + std::string(1016, 'x');
  const std::vector<std::pair<std::string, std::string>> cases{
      {"gemini-cli", R"({"hook_event_name":"BeforeTool","session_id":"s","tool_name":")" + long_reserved + "\"}"},
      {"qwen-code", R"({"hook_event_name":"PreToolUse","session_id":"s","tool_name":")" + long_reserved + "\"}"},
      {"mistral-vibe", R"({"hook_event_name":"pre_tool","session_id":"s","tool_name":")" + long_reserved + "\"}"},
  };
  for (const auto& [platform, input] : cases) {
    auto out = DecodeAs(*reg, platform, input);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->events.size(), 1u);
    EXPECT_EQ(out->events[0].tool_name, platform + ":unnamed-tool");
  }
}

// Where each adapter takes the working and project directories from.
TEST(Adapters, WorkingAndProjectDirectories) {
  auto reg = apps::Load();
  ASSERT_TRUE(reg);
  struct Dirs {
    std::string platform, name, input;
    std::map<std::string, std::string, std::less<>> vars;
    std::string cwd, project;
  };
  const std::vector<Dirs> cases{
      {"copilot-cli", "project from COPILOT_PROJECT_DIR", R"({"hook_event_name":"PreToolUse","session_id":"s"})",
       {{"COPILOT_PROJECT_DIR", "/nx/cp"}, {"CLAUDE_PROJECT_DIR", "/nx/cl"}}, "/nx/cwd", "/nx/cp"},
      {"copilot-cli", "then CLAUDE_PROJECT_DIR", R"({"hook_event_name":"PreToolUse","cwd":"/nx/p"})",
       {{"CLAUDE_PROJECT_DIR", "/nx/cl"}}, "/nx/p", "/nx/cl"},
      {"grok-cli", "new_cwd wins", R"({"hook_event_name":"Stop","cwd":"/nx/a","new_cwd":"/nx/b"})", {}, "/nx/b", "/nx/b"},
      {"qwen-code", "blank cwd falls back", R"({"hook_event_name":"Stop","cwd":" "})", {}, "/nx/cwd", "/nx/cwd"},
      {"codebuddy", "CODEBUDDY_PROJECT_DIR for the project only", R"({"hook_event_name":"Stop","cwd":"/nx/c"})",
       {{"CODEBUDDY_PROJECT_DIR", "/nx/cb"}}, "/nx/c", "/nx/cb"},
      {"mistral-vibe", "empty cwd stays empty", R"({"hook_event_name":"post_agent"})", {}, "", "/nx/cwd"},
      {"openhands", "OPENHANDS_PROJECT_DIR over the process, not over working_dir",
       R"({"event_type":"Stop","working_dir":"/nx/w"})", {{"OPENHANDS_PROJECT_DIR", "/nx/op"}}, "/nx/w", "/nx/op"},
      {"openhands", "OPENHANDS_PROJECT_DIR as cwd", R"({"event_type":"Stop"})", {{"OPENHANDS_PROJECT_DIR", "/nx/op"}},
       "/nx/op", "/nx/op"},
      {"letta-code", "LETTA_WORKING_DIR", R"({"event_type":"Stop"})", {{"LETTA_WORKING_DIR", "/nx/lw"}}, "/nx/lw", "/nx/lw"},
      {"codewhale", "workspace", R"({"event":"turn_end","workspace":"/nx/doc"})", {{"DEEPSEEK_WORKSPACE", "/nx/ws"}},
       "/nx/ws", "/nx/ws"},
      {"gemini-cli", "cwd as given, project falls back", R"({"hook_event_name":"SessionStart"})", {}, "", "/nx/cwd"},
  };
  for (const Dirs& c : cases) {
    SCOPED_TRACE(c.platform + ": " + c.name);
    auto out = DecodeAs(*reg, c.platform, c.input, c.vars);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->events.size(), 1u);
    EXPECT_EQ(out->events[0].cwd, c.cwd);
    EXPECT_EQ(out->events[0].project_dir, c.project);
  }
}

}  // namespace
}  // namespace tovra::hook
