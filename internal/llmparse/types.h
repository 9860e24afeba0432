// The records the LLM wire parsers hand to the proxy's interception loop and
// through it to the event lanes. Plain values; every call builds its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovra::llmparse {

using TimePoint = std::chrono::system_clock::time_point;

// One tool call, from a request's conversation history or a response stream.
struct AgentEvent {
  std::string event_id;
  TimePoint timestamp{};
  std::string provider;
  std::string model;
  std::string agent_identity;
  std::string event_type;  // always "tool_use"
  std::string tool_name;
  std::string tool_args;    // JSON text
  std::string tool_result;  // paired result, cut to 10240 bytes; empty when none
  int risk_score = 0;
  std::string response_id;  // response-stream parsers only
  int block_index = 0;      // response-stream parsers only
};

// The tool calls of one request (or of one response stream).
struct ParseResult {
  std::vector<AgentEvent> events;
  std::string model;
  std::string agent;
  std::string provider;
};

// One item decoded from a response: "assistant_text", "tool_call" or "usage".
struct DecodedEvent {
  std::string kind;
  std::string model;
  std::string text;
  std::string tool_name;
  std::string tool_id;
  std::string tool_input;
  std::string tool_result;  // carried for the caller; no decoder fills it
  std::string raw;          // carried for the caller; no decoder fills it
  std::int64_t input_tokens = 0;
  std::int64_t cache_read_input_tokens = 0;
  std::int64_t cache_creation_input_tokens = 0;
  std::int64_t output_tokens = 0;            // reasoning included
  std::int64_t reasoning_output_tokens = 0;  // the reasoning share of output
};

struct UserPromptEvent {
  std::string event_id;  // 36-character name-based UUID
  std::string text;      // visible text, cut to 65536 bytes
  int message_index = 0;
  std::string model;
  std::vector<std::string> injected_context;  // reminder texts, each cut to 32768 bytes
};

struct TurnPrompt {
  int index = 0;
  std::string text;
};

// The turn one request opens: its conversation key and its prompts.
struct RequestTurn {
  std::string conv;
  std::vector<TurnPrompt> prompts;
};

struct ToolResultEvent {
  std::string event_id;
  std::string tool_use_id;
  std::string tool_name;
  std::string result;  // cut to 10240 bytes
};

struct ToolDefinition {
  std::string name;
  std::string description;
  // The decoded input_schema re-encoded as compact JSON with sorted members;
  // nullopt when the entry has none.
  std::optional<std::string> input_schema;
};

}  // namespace tovra::llmparse
