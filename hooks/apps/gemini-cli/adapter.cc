#include "hooks/apps/gemini-cli/adapter.h"

#include "hooks/shared/adapter/pattern.h"
#include "internal/json/document.h"
#include "internal/json/writer.h"

namespace tovra::apps::gemini_cli {

namespace {

using namespace adapter;

constexpr std::string_view kApp = "gemini-cli";

struct Payload {
  std::string session_id, transcript_path, cwd, hook_event_name, timestamp, tool_name, tool_input, mcp_context,
      original_request_name, prompt, prompt_response, tool_response;
};

json::Fields Record(Payload& p) {
  json::Fields f("payload");
  f.String("session_id", &p.session_id)
      .String("transcript_path", &p.transcript_path)
      .String("cwd", &p.cwd)
      .String("hook_event_name", &p.hook_event_name)
      .String("timestamp", &p.timestamp)
      .String("tool_name", &p.tool_name)
      .Raw("tool_input", &p.tool_input)
      .Raw("mcp_context", &p.mcp_context)
      .String("original_request_name", &p.original_request_name)
      .Raw("prompt", &p.prompt)
      .Raw("prompt_response", &p.prompt_response)
      .Raw("tool_response", &p.tool_response);
  return f;
}

// The canonical name, or nothing when the name is blank or too long.
std::optional<std::string> CanonicalTool(std::string_view raw) {
  std::string name(Trim(raw));
  if (name.empty()) return std::nullopt;
  if (name == "run_shell_command") name = "Bash";
  name = envelope::SafeToolName(name);
  if (name.size() > envelope::kToolNameLimit) return std::nullopt;
  return name;
}

std::string ToolOutput(std::string_view raw) {
  if (raw.empty()) return {};
  auto doc = json::Parse(raw);
  if (!doc || !doc->Root().IsObject()) return {};
  auto m = doc->Root().Find("llmContent");
  if (!m || m->IsNull()) return {};
  if (m->IsString()) return std::string(m->String());
  auto compact = json::Compact(m->Raw());
  return compact ? *compact : std::string();
}

class GeminiCli final : public Adapter {
 public:
  std::string_view App() const override { return kApp; }

  Result<Out> Decode(const In& in) const override {
    Payload p;
    auto decoded = DecodeRowPayload(in.raw, p, Record);
    if (!decoded) return Fail(decoded.error());
    Out out = RowPayloadOut(p);
    AddAlias(out.aliases, "original_request_name", p.original_request_name, "alias");
    const std::string trimmed(Trim(p.tool_name));
    AddRawToolName(out.aliases, trimmed, trimmed == "run_shell_command");

    auto started = StartRowEvent(in, p, *decoded);
    if (!started) return out;
    auto& [row, e] = *started;
    if (row.kind == "tool") {
      e.tool_name = CanonicalTool(p.tool_name).value_or(UnnamedTool(kApp));
      if (!p.tool_input.empty() && json::Valid(p.tool_input)) {
        e.tool_input = envelope::IsJSONObject(p.tool_input) ? p.tool_input : ObjectOrUnwrapped(p.tool_input);
      }
      e.tool_output = ToolOutput(p.tool_response);
      ApplyIntent(in, p.tool_name, e.tool_input, e);
      MarkNoToolInput(e);
    } else {
      e.tool_name = row.tool_name;
      if (e.tool_name == "agent:Response") {
        if (auto s = JSONString(p.prompt_response)) {
          const std::string_view t = Trim(*s);
          if (!t.empty() && t != "[no response text]") e.agent_text = *s;
        }
      } else if (e.tool_name == "agent:UserPrompt") {
        if (auto s = JSONString(p.prompt); s && !IsBlank(*s)) e.user_prompt = *s;
      }
    }
    AddNamed(out, std::move(e));
    return out;
  }
};

}  // namespace

const adapter::Adapter& Get() {
  static const GeminiCli kAdapter;
  return kAdapter;
}

}  // namespace tovra::apps::gemini_cli
