#include "internal/hookverdict/inferred_paths.h"

#include "internal/inferpaths/infer.h"

namespace tovra::hookverdict {

bool InferredPathsTally::SampleDue() {
  std::lock_guard lock(mu_);
  return carried_++ % 32 == 31;
}

void InferredPathsTally::Record(const std::string& key) {
  std::lock_guard lock(mu_);
  ++counts_[key];
}

std::map<std::string, std::uint64_t> InferredPathsTally::Snapshot() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::uint64_t> out = counts_;
  for (const char* k : {"inferred", "nothing_to_infer", "sample_agreed", "sample_divergent"}) out.try_emplace(k, 0);
  return out;
}

std::vector<std::string> DaemonInferredPaths(const hookwire::Event& evt) {
  inferpaths::InferInput in;
  in.command = evt.declared_command;
  in.tool_input = evt.tool_input;
  in.cwd = evt.cwd;
  in.home = evt.home;
  in.user_profile = evt.home;
  return inferpaths::ForEvent(in, evt.canonical_paths);
}

std::vector<std::string> InferredPathsFor(const hookwire::Event& evt, InferredPathsTally* tally) {
  if (!evt.inferred_paths.empty()) {
    if (tally != nullptr && tally->SampleDue()) {
      tally->Record(DaemonInferredPaths(evt) == evt.inferred_paths ? "sample_agreed" : "sample_divergent");
    }
    return evt.inferred_paths;
  }
  if (!evt.canonical_paths.empty() || (evt.declared_command.empty() && evt.tool_input.empty())) return {};
  std::vector<std::string> paths = DaemonInferredPaths(evt);
  if (tally != nullptr) tally->Record(paths.empty() ? "nothing_to_infer" : "inferred");
  return paths;
}

}  // namespace tovra::hookverdict
