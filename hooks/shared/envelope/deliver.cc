#include "hooks/shared/envelope/deliver.h"

#include <fmt/format.h>

#include "internal/textfmt/space.h"
#include "internal/textfmt/utf8.h"

namespace tovra::envelope {

namespace {

// The longest valid UTF-8 prefix of at most n bytes.
void Cut(std::string& s, std::size_t n) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto d = textfmt::DecodeRune(std::string_view(s).substr(i));
    if (!d.valid || i + d.size > n) break;
    i += d.size;
  }
  if (i < s.size()) s.resize(i);
}

}  // namespace

void Clamp(Event* e) {
  for (std::string* f : {&e->platform, &e->session_id, &e->cwd, &e->project_dir, &e->user, &e->decision,
                         &e->pid_scope, &e->tool_use_id, &e->failure_type}) {
    Cut(*f, kShortFieldLimit);
  }
  for (std::string& p : e->canonical_paths) Cut(p, kShortFieldLimit);
  Cut(e->tool_output, kLongFieldLimit);
  Cut(e->declared_command, kLongFieldLimit);
}

bool IsNarrative(const Event& e) {
  return e.kind == "narrative" || (ReservedNamespace(e.tool_name) && AcceptedByDaemon(e.tool_name));
}

std::vector<std::string> NarrativeActionFields(const Event& e) {
  if (!IsNarrative(e)) return {};
  std::vector<std::string> out;
  if (!e.canonical_paths.empty()) out.push_back("canonical_paths");
  if (!e.declared_command.empty()) out.push_back("declared_command");
  if (!e.edit_diff.empty()) out.push_back("edit_diff");
  if (!e.tool_input.empty()) out.push_back("tool_input");
  if (!e.tool_output.empty()) out.push_back("tool_output");
  return out;
}

std::optional<std::string> Deliverable(const Event& e) {
  if (textfmt::TrimSpace(e.tool_name).empty()) return "empty tool_name (the daemon drops the frame)";
  if (!textfmt::ValidUTF8(e.tool_name)) return "tool_name is not valid UTF-8";
  if (!AcceptedByDaemon(e.tool_name)) return "tool_name " + e.tool_name + " is outside the daemon's closed agent: set";
  if (e.tool_name.size() > kToolNameLimit) {
    return fmt::format("tool_name is {} bytes, over the daemon's {} limit", e.tool_name.size(), kToolNameLimit);
  }
  if (auto fields = NarrativeActionFields(e); !fields.empty()) {
    std::string joined;
    for (const std::string& f : fields) {
      if (!joined.empty()) joined += ", ";
      joined += f;
    }
    return "narrative " + e.tool_name + " carries " + joined + ", an action's content the daemon would store as a tool call's";
  }
  if (e.pid_scope == "container") {
    if (textfmt::TrimSpace(e.session_id).empty()) return "container scope with no session_id";
    return std::nullopt;
  }
  if (e.parent_pid > 0) return std::nullopt;
  return "host scope with no parent pid";
}

}  // namespace tovra::envelope
