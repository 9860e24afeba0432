// An audit row as readable timeline events: a tool call with its input and
// result, a plain request with its URL, the assistant's text and tool calls
// decoded from a recorded streaming answer (base64 "bytes" chunks, each one
// streaming event of the messages format), or the raw response where nothing
// decodes. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/audit/entry.h"

namespace tovra::json {
class Writer;
}

namespace tovra::dashboard {

inline constexpr std::int64_t kRawResponseBytes = 400;

struct TimelineEvent {
  std::int64_t ID = 0;
  std::string Timestamp;
  std::string Kind;  // "tool_call", "request", "assistant_text", "response_raw"
  std::string Host;
  std::string Method;
  std::string Path;
  std::string Model;
  std::string Text;
  std::string ToolName;
  std::string ToolID;
  std::string ToolInput;
  std::string ToolResult;
  std::optional<std::int64_t> RiskScore;
  std::string RiskLevel;
  std::string SessionID;
  std::string ParentSessionID;
  std::string Raw;
};

// The row's events, possibly none; never fails.
std::vector<TimelineEvent> DecodeEntry(const audit::Entry& row);

// Every member but "id", "timestamp" and "kind" left out when empty.
void WriteTimelineEvent(json::Writer& w, const TimelineEvent& e);

}  // namespace tovra::dashboard
