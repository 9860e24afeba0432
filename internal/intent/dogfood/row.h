// One corpus row: a session's turn with its goal, the agent's narration and
// the turn's actions as plain copies of action records.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/intent/axr/record.h"

namespace tovra::dogfood {

struct AXR {
  std::string capability;
  std::string sensitivity;
  std::string resource_root;
  std::vector<std::string> resource_shape;
  std::string tool;
  std::vector<std::string> flags;
};
AXR FromRecord(const axr::Record& r);

struct Record {
  std::string session_id;
  int turn = 0;
  std::string user_prompt;  // left out when empty
  std::string agent_prompt;
  std::vector<AXR> action_profile;
  std::string ts;  // RFC 3339, whole seconds, UTC
};

// One line of the corpus without its line feed (HTML-safe JSON).
Result<std::string> EncodeRow(const Record& r);
Result<Record> DecodeRow(std::string_view line);

}  // namespace tovra::dogfood
