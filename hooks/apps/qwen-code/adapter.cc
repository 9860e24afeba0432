#include "hooks/apps/qwen-code/adapter.h"

#include "hooks/shared/adapter/pattern.h"
#include "internal/json/document.h"

namespace tovra::apps::qwen_code {

namespace {

using namespace adapter;

constexpr std::string_view kApp = "qwen-code";

struct BatchCall {
  std::string tool_name, tool_input, tool_use_id, tool_call_id, status, tool_response;
};

struct Payload {
  std::string session_id, transcript_path, cwd, hook_event_name, timestamp, permission_mode, prompt_id, agent_id,
      agent_type, tool_name, tool_input, tool_use_id, tool_call_id, tool_response, error, prompt, submitted_prompt,
      displayed_text, last_assistant_message;
  std::int64_t duration_ms = 0;
  bool is_interrupt = false;
  std::vector<BatchCall> tool_calls;
};

Status DecodeCalls(const json::Value& v, const std::string& path, std::vector<BatchCall>* out) {
  out->clear();
  if (v.IsNull()) return {};
  if (!v.IsArray()) return Fail(json::MismatchError(v, path, "list of batch calls"));
  Status first;
  for (const json::Value el : v.Elements()) {
    BatchCall c;
    json::Fields f("batchCall");
    f.String("tool_name", &c.tool_name)
        .Raw("tool_input", &c.tool_input)
        .String("tool_use_id", &c.tool_use_id)
        .String("tool_call_id", &c.tool_call_id)
        .String("status", &c.status)
        .Raw("tool_response", &c.tool_response);
    if (auto st = f.DecodeAt(el, path); !st && first) first = st;
    out->push_back(std::move(c));
  }
  return first;
}

json::Fields Record(Payload& p) {
  json::Fields f("payload");
  f.String("session_id", &p.session_id)
      .String("transcript_path", &p.transcript_path)
      .String("cwd", &p.cwd)
      .String("hook_event_name", &p.hook_event_name)
      .String("timestamp", &p.timestamp)
      .String("permission_mode", &p.permission_mode)
      .String("prompt_id", &p.prompt_id)
      .String("agent_id", &p.agent_id)
      .String("agent_type", &p.agent_type)
      .String("tool_name", &p.tool_name)
      .Raw("tool_input", &p.tool_input)
      .String("tool_use_id", &p.tool_use_id)
      .String("tool_call_id", &p.tool_call_id)
      .Raw("tool_response", &p.tool_response)
      .Int("duration_ms", &p.duration_ms)
      .String("error", &p.error)
      .Bool("is_interrupt", &p.is_interrupt)
      .Custom("tool_calls", [&p](const json::Value& v, const std::string& path) {
        return DecodeCalls(v, path, &p.tool_calls);
      })
      .String("prompt", &p.prompt)
      .String("submitted_prompt", &p.submitted_prompt)
      .String("displayed_text", &p.displayed_text)
      .String("last_assistant_message", &p.last_assistant_message);
  return f;
}

constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"run_shell_command", "Bash"}, {"read_file", "Read"}, {"write_file", "Write"}, {"edit", "Edit"}, {"replace", "Edit"}};

std::optional<std::string_view> Alias(std::string_view name) {
  for (const auto& [from, to] : kAliases) {
    if (from == name) return to;
  }
  return std::nullopt;
}

std::string ResolveTool(std::string_view raw) {
  const std::string_view t = Trim(raw);
  if (t.empty()) return UnnamedTool(kApp);
  std::string name = envelope::SafeToolName(Alias(t).value_or(t));
  if (name.size() > envelope::kToolNameLimit) return UnnamedTool(kApp);
  return name;
}

std::string ErrorOf(std::string_view response) {
  auto doc = json::Parse(response);
  if (!doc || !doc->Root().IsObject()) return {};
  auto v = doc->Root().Find("error");
  if (!v || !v->IsString()) return {};
  return std::string(v->String());
}

class QwenCode final : public Adapter {
 public:
  std::string_view App() const override { return kApp; }

  Result<Out> Decode(const In& in) const override {
    Payload p;
    auto decoded = DecodeRowPayload(in.raw, p, Record,
                                    {{"tool_use_id", &Payload::tool_use_id},
                                     {"tool_call_id", &Payload::tool_call_id},
                                     {"prompt_id", &Payload::prompt_id},
                                     {"agent_id", &Payload::agent_id}});
    if (!decoded) return Fail(decoded.error());
    Out out = RowPayloadOut(p);
    AddAlias(out.aliases, "prompt_id", p.prompt_id, "alias");
    AddAlias(out.aliases, "tool_use_id", p.tool_use_id, "stable");
    AddAlias(out.aliases, "tool_call_id", p.tool_call_id, "alias");
    AddAlias(out.aliases, "agent_id", p.agent_id, "stable");
    const std::string_view raw_name = Trim(p.tool_name);
    AddRawToolName(out.aliases, raw_name, Alias(raw_name).has_value());

    auto started = StartRowEvent(in, p, *decoded);
    if (!started) return out;
    const manifest::Event& row = started->row;
    envelope::Event base = std::move(started->event);
    // Qwen Code's events keep the folder they ran in, the process's when the payload names none.
    base.cwd = base.project_dir;
    base.generation_id = p.prompt_id;
    if (row.kind != "tool") {
      envelope::Event e = std::move(base);
      e.tool_name = row.tool_name;
      if (e.tool_name == "agent:UserPrompt") e.user_prompt = FirstNonBlank({p.submitted_prompt, p.prompt});
      e.agent_text = FirstNonBlank({p.displayed_text, p.last_assistant_message});
      AddNamed(out, std::move(e));
      return out;
    }
    auto fill = [&](envelope::Event& e, std::string_view name, std::string_view input) {
      e.tool_name = ResolveTool(name);
      e.tool_input = ObjectOrUnwrapped(input);
      ApplyIntent(in, e);
    };
    if (!p.tool_calls.empty()) {
      for (const BatchCall& c : p.tool_calls) {
        envelope::Event e = base;
        fill(e, c.tool_name, c.tool_input);
        e.tool_use_id = c.tool_use_id;
        e.tool_output = Flatten(c.tool_response);
        if (c.status == "error") MarkFailed(e, ErrorOf(c.tool_response));
        out.events.push_back(std::move(e));
      }
      return out;
    }
    envelope::Event e = std::move(base);
    fill(e, p.tool_name, p.tool_input);
    e.tool_use_id = p.tool_use_id;
    MarkNoToolInput(e);
    e.duration_ms = p.duration_ms;
    e.tool_output = Flatten(p.tool_response);
    if (!p.error.empty()) {
      MarkFailed(e, p.error);
      e.is_interrupt = p.is_interrupt;
    }
    out.events.push_back(std::move(e));
    return out;
  }
};

}  // namespace

const adapter::Adapter& Get() {
  static const QwenCode kAdapter;
  return kAdapter;
}

}  // namespace tovra::apps::qwen_code
