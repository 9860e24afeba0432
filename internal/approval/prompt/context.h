// The facts an approval prompt shows about a held call: gathered from the
// hook event and the finding when the request is issued, and turned back into
// the summary builder's input whenever a prompt is built.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/approval/broker.h"
#include "internal/cloud/enforcement_result.h"
#include "internal/promptsummary/summary.h"
#include "pkg/hookwire/event.h"

namespace tovra::approval::prompt {

PromptContext ApprovalPromptContext(const hookwire::Event& evt, const cloud::EnforcementResult& res);

promptsummary::Input PromptInput(std::string_view consequence, const View& view);

struct ShellCommand {
  std::string command;
  std::vector<std::string> other_keys;  // sorted
  bool found = false;
};
// The command an agent's shell tool carries in "command" or "cmd".
ShellCommand ShellCommandOf(std::string_view tool_input);

// The word quoted for a POSIX shell where it needs quoting.
std::string PromptShellQuote(std::string_view word);

}  // namespace tovra::approval::prompt
