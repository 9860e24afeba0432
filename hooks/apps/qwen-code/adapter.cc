#include "hooks/apps/qwen-code/adapter.h"

#include "hooks/shared/adapter/pattern.h"
#include "hooks/shared/envelope/extract.h"
#include "hooks/shared/envelope/salvage.h"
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
  if (!v.IsArray()) return Fail(json::MismatchError(v, path, "[]qwen.batchCall"));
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
    if (in.raw.empty()) return Fail(std::string(kNotReadable));
    Payload p;
    std::string decode_error;
    if (auto st = DecodeRecord(in.raw, Record(p)); !st) {
      decode_error = st.error().Text();
      auto s = envelope::Salvage(in.raw, {"hook_event_name", "tool_name", "tool_use_id", "tool_call_id", "session_id",
                                          "cwd", "transcript_path", "prompt_id", "agent_id"});
      if (s["hook_event_name"].empty()) return Fail(std::string(kNotReadable));
      p = Payload{};
      p.hook_event_name = s["hook_event_name"];
      p.tool_name = s["tool_name"];
      p.tool_use_id = s["tool_use_id"];
      p.tool_call_id = s["tool_call_id"];
      p.session_id = s["session_id"];
      p.cwd = s["cwd"];
      p.transcript_path = s["transcript_path"];
      p.prompt_id = s["prompt_id"];
      p.agent_id = s["agent_id"];
    }
    Out out;
    out.raw_event = p.hook_event_name;
    AddAlias(out.aliases, "session_id", p.session_id, "alias");
    AddAlias(out.aliases, "prompt_id", p.prompt_id, "alias");
    AddAlias(out.aliases, "tool_use_id", p.tool_use_id, "stable");
    AddAlias(out.aliases, "tool_call_id", p.tool_call_id, "alias");
    AddAlias(out.aliases, "agent_id", p.agent_id, "stable");
    const std::string_view raw_name = Trim(p.tool_name);
    if (!raw_name.empty()) {
      if (envelope::ReservedNamespace(raw_name) || raw_name.size() > envelope::kToolNameLimit) {
        AddAlias(out.aliases, "tool_name_raw", raw_name, "malformed");
      } else if (Alias(raw_name)) {
        AddAlias(out.aliases, "tool_name_raw", raw_name, "alias");
      }
    }

    const auto row = in.manifest->EventFor(p.hook_event_name);
    if (!row || row->tool_name == "-") return out;
    envelope::Event base = BaseEvent(in, &*row);
    base.session_id = p.session_id;
    base.cwd = FirstNonBlank({p.cwd, in.env->CWD()});
    base.project_dir = base.cwd;
    base.transcript_path = p.transcript_path;
    base.generation_id = p.prompt_id;
    if (!decode_error.empty()) {
      base.args_unavailable = true;
      base.args_unavailable_reason = "payload did not parse: " + decode_error;
    }
    if (row->kind != "tool") {
      envelope::Event e = std::move(base);
      e.tool_name = row->tool_name;
      if (e.tool_name == "agent:UserPrompt") e.user_prompt = FirstNonBlank({p.submitted_prompt, p.prompt});
      e.agent_text = FirstNonBlank({p.displayed_text, p.last_assistant_message});
      if (!IsBlank(e.tool_name)) out.events.push_back(std::move(e));
      return out;
    }
    auto fill = [&](envelope::Event& e, std::string_view name, std::string_view input) {
      e.tool_name = ResolveTool(name);
      e.tool_input = ObjectOrUnwrapped(input);
      envelope::Intent intent = envelope::Extract(e.tool_name, e.tool_input, in.manifest->extractors);
      e.canonical_paths = std::move(intent.paths);
      e.declared_command = std::move(intent.command);
    };
    if (!p.tool_calls.empty()) {
      for (const BatchCall& c : p.tool_calls) {
        envelope::Event e = base;
        fill(e, c.tool_name, c.tool_input);
        e.tool_use_id = c.tool_use_id;
        e.tool_output = Flatten(c.tool_response);
        if (c.status == "error") {
          e.decision = "failed";
          e.error_message = ErrorOf(c.tool_response);
        }
        out.events.push_back(std::move(e));
      }
      return out;
    }
    envelope::Event e = std::move(base);
    fill(e, p.tool_name, p.tool_input);
    e.tool_use_id = p.tool_use_id;
    if (e.tool_input.empty() && !e.args_unavailable) {
      e.args_unavailable = true;
      e.args_unavailable_reason = std::string(kNoToolInputReason);
    }
    e.duration_ms = p.duration_ms;
    e.tool_output = Flatten(p.tool_response);
    if (!p.error.empty()) {
      e.decision = "failed";
      e.error_message = p.error;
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
