#include "cmd/tovra-hook/analysis.h"

#include "internal/inferpaths/declared.h"
#include "internal/inferpaths/infer.h"
#include "internal/progres/resolve.h"
#include "internal/shellwords/parse.h"

namespace tovra::hook {

std::optional<ShellAnalysis> Analysis::Parse(std::string_view command, bool fold_case) const {
  auto r = shellwords::Parse(command, {.fold_case = fold_case, .on_calling_thread = true});
  return ShellAnalysis{std::move(r.words), std::move(r.opaque), std::move(r.status), std::move(r.sha256)};
}

ResolvedPrograms Analysis::Resolve(std::string_view command, std::span<const hookwire::CommandWord> words,
                                   std::string_view cwd, bool fold_exe) const {
  progres::Options options;
  options.cwd = std::string(cwd);
  options.fold = fold_exe;
  auto r = progres::Resolve(command, words, options);
  return ResolvedPrograms{std::move(r.programs), r.truncated};
}

std::vector<std::string> Analysis::InferPaths(const PathInferenceInput& in) const {
  return inferpaths::ForEvent({in.command, in.tool_input, in.cwd, in.home, in.user_profile}, in.canonical_paths);
}

bool DeclaresPathsByName(std::string_view tool_name) {
  return tool_name == "Edit" || tool_name == "Read" || tool_name == "Write" || tool_name == "MultiEdit";
}

DeclaredIntent Analysis::Declared(std::string_view tool_name, std::string_view tool_input) const {
  auto d = inferpaths::DeclaredIntent(tool_name, tool_input);
  return DeclaredIntent{std::move(d.paths), std::move(d.command)};
}

const Analysis& DefaultAnalysis() {
  static const Analysis analysis;
  return analysis;
}

}  // namespace tovra::hook
