// One decision-carrying hook payload per ship-path agent, in that agent's
// own input shape, with the variables it needs. Test code only.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tovra::hook::testing {

struct ShipSample {
  std::string platform, shape, input;
  std::map<std::string, std::string> vars;
};

inline const std::vector<ShipSample>& ShipSamples() {
  static const std::vector<ShipSample> kSamples{
      {"copilot-cli", "copilot-json", R"({"sessionId":"s","toolName":"bash","toolArgs":{"command":"rm -rf x"}})"},
      {"qwen-code", "claude-compat",
       R"({"hook_event_name":"PreToolUse","session_id":"s","tool_name":"run_shell_command","tool_input":{"command":"rm -rf x"}})"},
      {"codebuddy", "claude-compat",
       R"({"hook_event_name":"PreToolUse","session_id":"s","tool_name":"Bash","tool_input":{"command":"rm -rf x"}})"},
      {"kimi-code", "exit2",
       R"({"hook_event_name":"PreToolUse","session_id":"s","tool_name":"Bash","tool_input":{"command":"rm -rf x"}})"},
      {"grok-cli", "exit2",
       R"({"hook_event_name":"PreToolUse","session_id":"s","tool_name":"bash","tool_input":{"command":"rm -rf x"}})"},
      {"codewhale", "exit2", "",
       {{"DEEPSEEK_TOOL_ARGS", R"({"command":"rm -rf x"})"}, {"DEEPSEEK_TOOL_NAME", "bash"}, {"DEEPSEEK_SESSION_ID", "s"}}},
      {"hermes-agent", "exit2",
       R"({"hook_event_name":"pre_tool_call","session_id":"s","tool_name":"terminal","tool_input":{"command":"rm -rf x"}})"},
      {"openhands", "exit2",
       R"({"event_type":"PreToolUse","session_id":"s","tool_name":"terminal","tool_input":{"command":"rm -rf x"}})"},
      {"letta-code", "exit2",
       R"({"event_type":"PreToolUse","agent_id":"s","tool_name":"bash","tool_input":{"command":"rm -rf x"}})"},
      {"mistral-vibe", "gemini",
       R"({"hook_event_name":"pre_tool","session_id":"s","tool_name":"bash","tool_input":{"command":"rm -rf x"}})"},
      {"gemini-cli", "gemini",
       R"({"hook_event_name":"BeforeTool","session_id":"s","tool_name":"run_shell_command","tool_input":{"command":"rm -rf x"}})"},
  };
  return kSamples;
}

}  // namespace tovra::hook::testing
