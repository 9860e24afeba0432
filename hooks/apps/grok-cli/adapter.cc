#include "hooks/apps/grok-cli/adapter.h"

#include "hooks/shared/adapter/pattern.h"
#include "hooks/shared/envelope/extract.h"
#include "hooks/shared/envelope/salvage.h"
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
    if (in.raw.empty()) return Fail(std::string(kNotReadable));
    Payload p;
    std::string decode_error;
    if (auto st = DecodeRecord(in.raw, Record(p)); !st) {
      decode_error = st.error().Text();
      auto s = envelope::Salvage(in.raw, {"hook_event_name", "tool_name", "session_id", "cwd"});
      if (s["hook_event_name"].empty()) return Fail(std::string(kNotReadable));
      p = Payload{};
      p.hook_event_name = s["hook_event_name"];
      p.tool_name = s["tool_name"];
      p.session_id = s["session_id"];
      p.cwd = s["cwd"];
    }
    Out out;
    out.raw_event = p.hook_event_name;
    AddAlias(out.aliases, "session_id", p.session_id, "alias");
    const auto row = in.manifest->EventFor(p.hook_event_name);
    if (!row || row->tool_name == "-") return out;
    envelope::Event e = BaseEvent(in, &*row);
    e.session_id = p.session_id;
    e.cwd = FirstNonBlank({p.new_cwd, p.cwd, in.env->CWD()});
    e.project_dir = e.cwd;
    if (!decode_error.empty()) {
      e.args_unavailable = true;
      e.args_unavailable_reason = decode_error;
    }
    if (row->kind == "tool") {
      e.tool_name = CanonicalTool(p.tool_name);
      e.tool_input = envelope::ValidJSONOrNil(p.tool_input);
      envelope::Intent intent = envelope::Extract(e.tool_name, e.tool_input, in.manifest->extractors);
      e.canonical_paths = std::move(intent.paths);
      e.declared_command = std::move(intent.command);
      e.tool_output = ToolOutput(p.tool_output);
      if (!p.error.empty()) {
        e.decision = "failed";
        e.error_message = p.error;
      }
    } else {
      e.tool_name = row->tool_name;
      e.user_prompt = p.user_prompt;
      if (!p.error.empty()) e.error_message = p.error;
    }
    if (!IsBlank(e.tool_name)) out.events.push_back(std::move(e));
    return out;
  }
};

}  // namespace

const adapter::Adapter& Get() {
  static const GrokCli kAdapter;
  return kAdapter;
}

}  // namespace tovra::apps::grok_cli
