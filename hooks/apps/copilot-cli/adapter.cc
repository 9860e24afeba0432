#include "hooks/apps/copilot-cli/adapter.h"

#include "hooks/shared/adapter/pattern.h"
#include "hooks/shared/envelope/extract.h"
#include "hooks/shared/envelope/salvage.h"
#include "internal/json/document.h"
#include "internal/json/writer.h"

namespace tovra::apps::copilot_cli {

namespace {

using namespace adapter;

constexpr std::string_view kApp = "copilot-cli";

struct Payload {
  std::string hook_event_name, session_id, cwd, transcript_path, tool_name, tool_input, tool_result, error_context,
      initial_prompt, last_assistant_message, agent_id, agent_type, agent_name, notification_type, tool_response,
      tool_use_id, hook_name, tool_input_camel, session_id_camel, transcript_path_camel, tool_name_camel, tool_args,
      tool_result_camel, error_context_camel, initial_prompt_camel, transformed_prompt, response, agent_id_camel,
      agent_type_camel, agent_name_camel, stop_reason, prompt, source, reason, trigger, message, error;
  // Salvage only: the raw bytes name a tool argument key.
  bool tool_shaped_bytes = false;
};

json::Fields Record(Payload& p) {
  json::Fields f("payload");
  f.String("hook_event_name", &p.hook_event_name)
      .String("session_id", &p.session_id)
      .String("cwd", &p.cwd)
      .String("transcript_path", &p.transcript_path)
      .String("tool_name", &p.tool_name)
      .Raw("tool_input", &p.tool_input)
      .Raw("tool_result", &p.tool_result)
      .String("error_context", &p.error_context)
      .String("initial_prompt", &p.initial_prompt)
      .String("last_assistant_message", &p.last_assistant_message)
      .String("agent_id", &p.agent_id)
      .String("agent_type", &p.agent_type)
      .String("agent_name", &p.agent_name)
      .String("notification_type", &p.notification_type)
      .Raw("tool_response", &p.tool_response)
      .Raw("tool_use_id", &p.tool_use_id)
      .String("hookName", &p.hook_name)
      .Raw("toolInput", &p.tool_input_camel)
      .String("sessionId", &p.session_id_camel)
      .String("transcriptPath", &p.transcript_path_camel)
      .String("toolName", &p.tool_name_camel)
      .Raw("toolArgs", &p.tool_args)
      .Raw("toolResult", &p.tool_result_camel)
      .String("errorContext", &p.error_context_camel)
      .String("initialPrompt", &p.initial_prompt_camel)
      .String("transformedPrompt", &p.transformed_prompt)
      .String("response", &p.response)
      .String("agentId", &p.agent_id_camel)
      .String("agentType", &p.agent_type_camel)
      .String("agentName", &p.agent_name_camel)
      .String("stopReason", &p.stop_reason)
      .String("prompt", &p.prompt)
      .String("source", &p.source)
      .String("reason", &p.reason)
      .String("trigger", &p.trigger)
      .String("message", &p.message)
      .Raw("error", &p.error);
  return f;
}

constexpr std::pair<std::string_view, std::string_view> kEventNames[] = {
    {"permissionRequest", "PermissionRequest"},
    {"preToolUse", "PreToolUse"},
    {"postToolUse", "PostToolUse"},
    {"postToolUseFailure", "PostToolUseFailure"},
    {"userPromptSubmitted", "UserPromptSubmit"},
    {"userPromptTransformed", "userPromptTransformed"},
    {"sessionStart", "SessionStart"},
    {"sessionEnd", "SessionEnd"},
    {"agentStop", "Stop"},
    {"subagentStart", "subagentStart"},
    {"subagentStop", "SubagentStop"},
    {"errorOccurred", "ErrorOccurred"},
    {"preCompact", "PreCompact"},
    {"notification", "notification"},
};

constexpr std::pair<std::string_view, std::string_view> kToolAliases[] = {
    {"bash", "Bash"},        {"powershell", "Bash"},    {"view", "Read"},
    {"create", "Write"},     {"edit", "Edit"},          {"str_replace_editor", "Edit"},
    {"apply_patch", "Edit"}, {"grep", "Grep"},          {"rg", "Grep"},
    {"glob", "Glob"},        {"web_fetch", "WebFetch"}, {"web_search", "WebSearch"},
    {"ask_user", "AskUserQuestion"}, {"update_todo", "TodoWrite"}, {"task", "Agent"},
};

// A raw value is held when its trimmed text is neither empty nor "null".
bool Held(std::string_view raw) {
  const std::string_view t = Trim(raw);
  return !t.empty() && t != "null";
}

std::string CanonicalTool(std::string_view raw) {
  const std::string_view t = Trim(raw);
  if (t.empty()) return UnnamedTool(kApp);
  for (const auto& [from, to] : kToolAliases) {
    if (from == t) return std::string(to);
  }
  return envelope::SafeToolName(t);
}

std::string FlattenResult(std::string_view raw) {
  if (raw.empty() || !json::Valid(raw)) return {};
  auto doc = json::Parse(raw);
  const json::Value v = doc->Root();
  if (v.IsString()) return std::string(v.String());
  if (v.IsObject()) {
    std::string rt, rt_camel, text, text_camel;
    json::Fields f("toolResult");
    f.String("result_type", &rt)
        .String("resultType", &rt_camel)
        .String("text_result_for_llm", &text)
        .String("textResultForLlm", &text_camel);
    if (f.Decode(v)) {
      if (std::string t = FirstNonBlank({text, text_camel}); !t.empty()) return t;
    }
  }
  std::string compact;
  for (char c : Trim(raw)) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
  }
  if (compact == "{}") return {};
  return std::string(raw);
}

std::string ToolUseID(std::string_view raw) {
  if (auto s = JSONString(raw); s && !IsBlank(*s)) return *s;
  return {};
}

// "error" read as text: a string's text, other valid JSON as written.
std::string ErrorText(std::string_view raw) {
  if (raw.empty() || !json::Valid(raw)) return {};
  if (auto s = JSONString(raw)) return *s;
  return std::string(raw);
}

// "error" decodes as a string; null passes as an absent string.
bool ErrorIsString(std::string_view raw) {
  auto doc = json::Parse(raw);
  return doc && (doc->Root().IsString() || doc->Root().IsNull());
}

std::string ErrorMessage(std::string_view raw) {
  auto doc = json::Parse(raw);
  if (!doc || !(doc->Root().IsObject() || doc->Root().IsNull())) return {};
  std::string message, name;
  json::Fields f("errorObject");
  f.String("message", &message).String("name", &name);
  if (!f.Decode(doc->Root())) return {};
  return message;
}

bool IsDeviceName(std::string_view id) {
  std::string u(id);
  for (char& c : u) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (u == "NUL" || u == "PRN" || u == "AUX" || u == "CON") return true;
  return u.size() == 4 && (u.starts_with("COM") || u.starts_with("LPT")) && u[3] >= '0' && u[3] <= '9';
}

bool SessionIDOk(std::string_view id) {
  if (id.empty() || id.size() > 128 || IsDeviceName(id)) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool TranscriptPathOk(std::string_view path, std::string_view session) {
  if (path.size() < 3 || !((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) ||
      path[1] != ':' || (path[2] != '\\' && path[2] != '/')) {
    return false;
  }
  std::vector<std::string_view> parts;
  std::size_t i = 3;
  while (true) {
    const std::size_t j = path.find_first_of("\\/", i);
    const std::string_view el = path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (el.empty() || el == "." || el == "..") return false;
    parts.push_back(el);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (parts.size() < 3) return false;
  const std::size_t n = parts.size();
  return parts[n - 3] == "GitHub.copilot-chat" && parts[n - 2] == "transcripts" &&
         parts[n - 1] == std::string(session) + ".jsonl";
}

bool AsksForTools(std::string_view raw) {
  const std::string_view t = Trim(raw);
  if (t.empty() || t == "null") return false;
  auto doc = json::Parse(raw);
  if (!doc || !doc->Root().IsArray()) return true;
  return doc->Root().size() > 0;
}

// The assistant's last reply in a VS Code Copilot Chat transcript.
std::optional<std::string> TranscriptReply(const In& in, const envelope::Event& e) {
  if (in.transcripts == nullptr || !SessionIDOk(e.session_id) || !TranscriptPathOk(e.transcript_path, e.session_id)) {
    return std::nullopt;
  }
  auto tail = in.transcripts->TailLines(e.transcript_path, 1048576);
  if (!tail) return std::nullopt;
  std::vector<std::string_view> lines;
  std::string_view rest = *tail;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  bool later_decodable = false;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (IsBlank(*it)) continue;
    std::string type, content, tool_requests;
    json::Fields data("data");
    data.Raw("content", &content).Raw("toolRequests", &tool_requests);
    json::Fields line("line");
    line.String("type", &type).Object("data", &data);
    auto doc = json::Parse(*it);
    if (!doc || !doc->Root().IsObject() || !line.Decode(doc->Root())) {
      if (later_decodable) continue;
      return std::nullopt;
    }
    if (type == "user.message") return std::nullopt;
    if (type == "assistant.message") {
      if (AsksForTools(tool_requests)) return std::nullopt;
      if (auto s = JSONString(content); s && !IsBlank(*s)) return *s;
      return std::nullopt;
    }
    later_decodable = true;
  }
  return std::nullopt;
}

class CopilotCli final : public Adapter {
 public:
  std::string_view App() const override { return kApp; }

  Result<Out> Decode(const In& in) const override {
    if (in.raw.empty()) return Fail(std::string(kNotReadable));
    Payload p;
    std::string decode_error;
    if (auto st = DecodeRecord(in.raw, Record(p)); !st) {
      decode_error = st.error().Text();
      auto s = envelope::Salvage(in.raw, {"hook_event_name", "hookName", "tool_name", "session_id", "cwd",
                                          "transcript_path", "sessionId", "toolName", "transcriptPath", "tool_use_id"});
      if (s["hook_event_name"].empty() && s["sessionId"].empty()) return Fail(std::string(kNotReadable));
      p = Payload{};
      p.hook_event_name = s["hook_event_name"];
      p.hook_name = s["hookName"];
      p.tool_name = s["tool_name"];
      p.session_id = s["session_id"];
      p.cwd = s["cwd"];
      p.transcript_path = s["transcript_path"];
      p.session_id_camel = s["sessionId"];
      p.tool_name_camel = s["toolName"];
      p.transcript_path_camel = s["transcriptPath"];
      if (!s["tool_use_id"].empty()) json::AppendString(&p.tool_use_id, s["tool_use_id"], false);
      if (p.hook_event_name.empty()) {
        const std::string_view raw = in.raw;
        if (p.tool_name_camel.empty()) {
          p.tool_shaped_bytes = raw.find("\"toolArgs\"") != std::string_view::npos ||
                                raw.find("\"toolInput\"") != std::string_view::npos;
        }
        if ((!p.tool_name_camel.empty() || p.tool_shaped_bytes) && raw.find("\"toolResult\"") != std::string_view::npos) {
          p.tool_result_camel = "{}";
        }
      }
    }

    std::string event;
    bool camel = false;
    if (!p.hook_name.empty()) {
      event = p.hook_name;
      for (const auto& [from, to] : kEventNames) {
        if (from == p.hook_name) event = std::string(to);
      }
      camel = true;
    } else if (!p.hook_event_name.empty()) {
      event = p.hook_event_name == "Notification" ? "notification" : p.hook_event_name;
      camel = p.hook_event_name == "Notification";
    } else {
      camel = true;
      const bool tool_shaped = !p.tool_name_camel.empty() || Held(p.tool_args) || Held(p.tool_input_camel) ||
                               Held(p.tool_result_camel) || p.tool_shaped_bytes;
      if (tool_shaped) {
        if (Held(p.tool_result_camel)) {
          event = "PostToolUse";
        } else if (!p.error.empty() && ErrorIsString(p.error)) {
          event = "PostToolUseFailure";
        } else {
          event = "PreToolUse";
        }
      } else if (!p.transformed_prompt.empty()) {
        event = "userPromptTransformed";
      } else if (!p.prompt.empty()) {
        event = "UserPromptSubmit";
      } else if (!p.agent_id_camel.empty()) {
        event = "SubagentStop";
      } else if (!p.agent_name_camel.empty()) {
        event = "subagentStart";
      } else if (!p.stop_reason.empty()) {
        event = "Stop";
      } else if (!p.error_context_camel.empty()) {
        event = "ErrorOccurred";
      } else if (!p.trigger.empty()) {
        event = "PreCompact";
      } else if (!p.source.empty()) {
        event = "SessionStart";
      } else if (!p.reason.empty()) {
        event = "SessionEnd";
      }
    }

    Out out;
    out.raw_event = event;
    const std::string tool_use_id = ToolUseID(p.tool_use_id);
    AddAlias(out.aliases, "session_id", FirstNonBlank({p.session_id, p.session_id_camel}), "alias");
    AddAlias(out.aliases, "agent_id", FirstNonBlank({p.agent_id, p.agent_id_camel}), "stable");
    AddAlias(out.aliases, "agent_name", FirstNonBlank({p.agent_name, p.agent_name_camel}), "alias");
    AddAlias(out.aliases, "tool_use_id", tool_use_id, "stable");

    envelope::Event e = BaseEvent(in, nullptr);
    e.session_id = FirstNonBlank({p.session_id, p.session_id_camel});
    e.cwd = FirstNonBlank({p.cwd, in.env->CWD()});
    e.project_dir = FirstNonBlank({in.env->Get("COPILOT_PROJECT_DIR"), in.env->Get("CLAUDE_PROJECT_DIR"), e.cwd});
    e.transcript_path = FirstNonBlank({p.transcript_path, p.transcript_path_camel});
    MarkSalvaged(e, decode_error);
    const auto row = event.empty() ? std::nullopt : in.manifest->EventFor(event);
    if (!row) {
      AddUnknownLifecycle(out, std::move(e), event.empty() ? "camelCase payload with no recognisable event shape" : event);
      return out;
    }
    if (row->tool_name == "-") return out;
    ApplyRow(e, *row);
    if (row->kind == "tool") {
      e.tool_name = CanonicalTool(FirstNonBlank({p.tool_name, p.tool_name_camel}));
      std::string args;
      if (camel) {
        args = Held(p.tool_args) ? p.tool_args : Held(p.tool_input_camel) ? p.tool_input_camel : std::string();
      } else {
        args = Held(p.tool_input) ? p.tool_input : std::string();
      }
      e.tool_input = JSONUnwrapped(args);
      ApplyIntent(in, e);
      for (const std::string* r : {&p.tool_result, &p.tool_result_camel, &p.tool_response}) {
        e.tool_output = FlattenResult(*r);
        if (!e.tool_output.empty()) break;
      }
      e.tool_use_id = tool_use_id;
      if (event == "PostToolUseFailure") MarkFailed(e, ErrorText(p.error));
    } else {
      e.tool_name = row->tool_name;
      if (event == "Stop") {
        if (auto reply = TranscriptReply(in, e)) {
          e.tool_name = "agent:Response";
          e.agent_text = *reply;
        }
      } else if (event == "SessionStart") {
        e.user_prompt = FirstNonBlank({p.initial_prompt, p.initial_prompt_camel});
      } else if (event == "SubagentStop") {
        e.agent_text = FirstNonBlank({p.last_assistant_message, p.response});
      } else if (event == "notification") {
        e.agent_text = p.message;
        e.failure_type = p.notification_type;
      } else if (event == "ErrorOccurred") {
        e.error_message = ErrorMessage(p.error);
        e.failure_type = FirstNonBlank({p.error_context, p.error_context_camel});
      } else if (event == "UserPromptSubmit" || event == "userPromptTransformed") {
        e.user_prompt = p.prompt;
      }
    }
    AddNamed(out, std::move(e));
    return out;
  }
};

}  // namespace

const adapter::Adapter& Get() {
  static const CopilotCli kAdapter;
  return kAdapter;
}

}  // namespace tovra::apps::copilot_cli
