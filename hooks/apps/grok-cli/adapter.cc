#include "hooks/apps/grok-cli/adapter.h"

#include "hooks/shared/adapter/pattern.h"
#include "internal/json/document.h"

namespace tovra::apps::grok_cli {

namespace {

using namespace adapter;

struct Payload {
  std::string hook_event_name, session_id, cwd, tool_name, tool_input, tool_output, error, user_prompt, old_cwd,
      new_cwd;
};

json::Fields Record(Payload& p) {
  json::Fields f("payload");
  f.String("hook_event_name", &p.hook_event_name)
      .String("session_id", &p.session_id)
      .String("cwd", &p.cwd)
      .String("tool_name", &p.tool_name)
      .Raw("tool_input", &p.tool_input)
      .Raw("tool_output", &p.tool_output)
      .String("error", &p.error)
      .String("user_prompt", &p.user_prompt)
      .String("old_cwd", &p.old_cwd)
      .String("new_cwd", &p.new_cwd);
  return f;
}

std::string CanonicalTool(std::string_view raw) {
  const std::string name(Trim(raw));
  if (name == "bash") return "Bash";
  if (name == "read_file") return "Read";
  if (name == "write_file") return "Write";
  if (name == "edit_file") return "Edit";
  return envelope::SafeToolName(name);
}

std::string ToolOutput(std::string_view raw) {
  if (raw.empty() || !json::Valid(raw)) return {};
  auto doc = json::Parse(raw);
  if (doc->Root().IsString()) return std::string(doc->Root().String());
  bool success = false;
  std::string output;
  json::Fields f("bashOutput");
  f.Bool("success", &success).String("output", &output);
  if (f.Decode(doc->Root()) && doc->Root().IsObject() && !output.empty()) return output;
  return std::string(raw);
}

class GrokCli final : public Adapter {
 public:
  std::string_view App() const override { return "grok-cli"; }

  Result<Out> Decode(const In& in) const override {
    Payload p;
    auto decoded = DecodeOrSalvage(in.raw, p, Record,
                                   {{"hook_event_name", &Payload::hook_event_name},
                                    {"tool_name", &Payload::tool_name},
                                    {"session_id", &Payload::session_id},
                                    {"cwd", &Payload::cwd}});
    if (!decoded) return Fail(decoded.error());
    Out out;
    out.raw_event = p.hook_event_name;
    AddAlias(out.aliases, "session_id", p.session_id, "alias");
    const auto row = in.manifest->EventFor(p.hook_event_name);
    if (!row || row->tool_name == "-") return out;
    envelope::Event e = BaseEvent(in, &*row);
    e.session_id = p.session_id;
    e.cwd = FirstNonBlank({p.new_cwd, p.cwd, in.env->CWD()});
    e.project_dir = e.cwd;
    MarkSalvaged(e, *decoded);
    if (row->kind == "tool") {
      e.tool_name = CanonicalTool(p.tool_name);
      e.tool_input = envelope::ValidJSONOrNil(p.tool_input);
      ApplyIntent(in, e);
      e.tool_output = ToolOutput(p.tool_output);
      if (!p.error.empty()) MarkFailed(e, p.error);
    } else {
      e.tool_name = row->tool_name;
      e.user_prompt = p.user_prompt;
      if (!p.error.empty()) e.error_message = p.error;
    }
    AddNamed(out, std::move(e));
    return out;
  }
};

}  // namespace

const adapter::Adapter& Get() {
  static const GrokCli kAdapter;
  return kAdapter;
}

}  // namespace tovra::apps::grok_cli
