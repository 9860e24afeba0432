#include "cmd/tovra-hook/analysis.h"

#include "cmd/tovra-hook/sanitize.h"
#include "internal/json/document.h"
#include "internal/json/fields.h"
#include "internal/shellwords/parse.h"
#include "internal/textfmt/space.h"

namespace tovra::hook {

std::optional<ShellAnalysis> Analysis::Parse(std::string_view command, bool fold_case) const {
  auto r = shellwords::Parse(command, {.fold_case = fold_case, .on_calling_thread = true});
  return ShellAnalysis{std::move(r.words), std::move(r.opaque), std::move(r.status), std::move(r.sha256)};
}

ResolvedPrograms Analysis::Resolve(std::string_view, std::span<const hookwire::CommandWord>, std::string_view,
                                   bool) const {
  return {};
}

std::vector<std::string> Analysis::InferPaths(const PathInferenceInput&) const { return {}; }

bool DeclaresPathsByName(std::string_view tool_name) {
  return tool_name == "Edit" || tool_name == "Read" || tool_name == "Write" || tool_name == "MultiEdit";
}

DeclaredIntent Analysis::Declared(std::string_view tool_name, std::string_view tool_input) const {
  DeclaredIntent out;
  const bool bash = tool_name == "Bash";
  if (!bash && !DeclaresPathsByName(tool_name)) return out;
  auto doc = json::Parse(tool_input);
  if (!doc) return out;
  std::string command;
  std::string file_path;
  std::vector<std::string> file_paths;
  json::Fields f("toolInput");
  if (bash) {
    f.String("command", &command);
  } else {
    f.String("file_path", &file_path).StringList("file_paths", &file_paths);
  }
  if (!f.Decode(doc->Root())) return out;
  if (bash) {
    out.command = std::string(textfmt::TrimSpaceGo(command));
    return out;
  }
  if (!file_path.empty()) out.paths.push_back(file_path);
  for (auto& p : file_paths) out.paths.push_back(std::move(p));
  return out;
}

const Analysis& DefaultAnalysis() {
  static const Analysis analysis;
  return analysis;
}

}  // namespace tovra::hook
