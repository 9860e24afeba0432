// What a Claude Code transcript's tail says about one tool call: the
// person's last message and the agent's last words before the call.
#pragma once

#include <string>
#include <string_view>

namespace tovra::transcript {

struct TailContext {
  std::string you_asked, agent_reason;
};

inline constexpr std::size_t kMaxTailBytes = 262144;
inline constexpr std::size_t kMaxLineBytes = 262144;

// Both empty unless the tail holds the tool_use block with tool_use_id.
TailContext ParseClaudeTail(std::string_view tail, std::string_view tool_use_id);

// A message's text: a JSON string, or the non-blank text blocks joined by spaces.
std::string CcUserText(std::string_view raw_content);

}  // namespace tovra::transcript
