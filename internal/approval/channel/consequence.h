// The one-line consequence of a held tool call that prompts show: the shell
// command of Bash, the tool and its file path for the file tools, else the
// tool and the raw input.
#pragma once

#include <string>
#include <string_view>

namespace tovra::approval::channel {

std::string ApprovalConsequence(std::string_view tool, std::string_view tool_input);
// Runs of white space become one blank, leading and trailing ones go, and
// characters that are neither printable nor white space (format characters
// such as the bidirectional controls included) are dropped.
std::string NormalizeConsequence(std::string_view text);

}  // namespace tovra::approval::channel
