// Capability classes inferred from the words of a tool's name: the risk
// engine's first judgement of a tool it has no pattern for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovra::risk {

// Ordered by danger.
enum class ToolClass : int {
  kUnknown = 0,
  kReadOnly = 1,
  kMutating = 2,
  kExecuting = 3,
  kDestructive = 4,
};

// "unknown", "read-only", "mutating", "executing", "destructive"; any other
// value reads "unknown".
std::string_view String(ToolClass c);
// 10, 5, 40, 45, 70; any other value 10.
int BaseScore(ToolClass c);

// The highest class among the verb words of the name (the tool part of an
// MCP name "mcp__server__tool"), or kUnknown.
ToolClass ClassifyTool(std::string_view name);

// The lower-cased words of a tool name: split at " -./:_" and at a capital
// that directly follows a lower-case ASCII letter.
std::vector<std::string> TokenizeToolName(std::string_view name);

}  // namespace tovra::risk
