// Intent extraction: the paths and the shell command a tool call declares,
// read from its input by the extractor its agent's manifest names.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovra::envelope {

struct Intent {
  std::vector<std::string> paths;  // links resolved, repeats dropped
  std::string command;             // trimmed

  bool operator==(const Intent&) const = default;
};

// The extractor of the tool name, else of "*", else "shape". Nothing for an
// empty or invalid input. Never fails.
Intent Extract(std::string_view tool_name, std::string_view tool_input,
               const std::map<std::string, std::string>& extractors);

// By field names: the first non-blank command-like string, and every
// absolute path under the path-like keys.
Intent ExtractByShape(std::string_view tool_input);

}  // namespace tovra::envelope
