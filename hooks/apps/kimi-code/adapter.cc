#include "hooks/apps/kimi-code/adapter.h"

#include "hooks/shared/adapter/pattern.h"
#include "internal/json/document.h"

namespace tovra::apps::kimi_code {

namespace {

using namespace adapter;

constexpr std::string_view kApp = "kimi-code";
constexpr std::string_view kUnreadable =
    "payload is not readable JSON and the event name or tool name could not be salvaged; Kimi Code exports no "
    "environment variable to recover them from";

struct Payload {
  std::string hook_event_name, session_id, cwd, client_type, session_title, tool_name, tool_input, tool_call_id,
      tool_output, error, prompt, model;
};

json::Fields Record(Payload& p) {
  json::Fields f("payload");
  f.String("hook_event_name", &p.hook_event_name)
      .String("session_id", &p.session_id)
      .String("cwd", &p.cwd)
      .String("client_type", &p.client_type)
      .String("session_title", &p.session_title)
      .String("tool_name", &p.tool_name)
      .Raw("tool_input", &p.tool_input)
      .String("tool_call_id", &p.tool_call_id)
      .String("tool_output", &p.tool_output)
      .Raw("error", &p.error)
      .Raw("prompt", &p.prompt)
      .String("model", &p.model);
  return f;
}

struct Failure {
  std::string message, code;
};

std::optional<Failure> ReadError(std::string_view raw) {
  const std::string_view t = Trim(raw);
  if (t.empty() || t == "null" || !json::Valid(raw)) return std::nullopt;
  auto doc = json::Parse(raw);
  if (doc->Root().IsObject()) {
    Failure f;
    bool retryable = false;
    json::Fields fields("toolError");
    fields.String("code", &f.code).String("message", &f.message).Bool("retryable", &retryable);
    if (fields.Decode(doc->Root()) && (!f.message.empty() || !f.code.empty())) return f;
  }
  if (doc->Root().IsString() && !IsBlank(doc->Root().String())) return Failure{std::string(doc->Root().String()), ""};
  return Failure{std::string(raw), ""};
}

std::string FlattenPrompt(std::string_view raw) {
  if (raw.empty()) return {};
  auto doc = json::Parse(raw);
  if (!doc) return {};
  if (doc->Root().IsString()) return std::string(doc->Root().String());
  if (!doc->Root().IsArray()) return {};
  std::string out;
  bool first = true;
  for (const json::Value part : doc->Root().Elements()) {
    std::string type, text;
    json::Fields f("contentPart");
    f.String("type", &type).String("text", &text);
    if (!part.IsObject() || !f.Decode(part)) return {};
    if (type != "text" || text.empty()) continue;
    if (!first) out += '\n';
    out += text;
    first = false;
  }
  return out;
}

class KimiCode final : public Adapter {
 public:
  std::string_view App() const override { return kApp; }

  Result<Out> Decode(const In& in) const override {
    Payload p;
    auto decoded = DecodeOrSalvage(in.raw, p, Record,
                                   {{"hook_event_name", &Payload::hook_event_name},
                                    {"tool_name", &Payload::tool_name},
                                    {"tool_call_id", &Payload::tool_call_id},
                                    {"session_id", &Payload::session_id},
                                    {"cwd", &Payload::cwd}},
                                   kUnreadable);
    if (!decoded) return Fail(decoded.error());
    Out out;
    out.raw_event = p.hook_event_name;
    AddAlias(out.aliases, "session_id", p.session_id, "alias");
    AddAlias(out.aliases, "tool_call_id", p.tool_call_id, "stable");
    const auto row = in.manifest->EventFor(p.hook_event_name);
    if (!row || row->tool_name == "-") return out;
    envelope::Event e = BaseEvent(in, &*row);
    e.session_id = p.session_id;
    e.cwd = FirstNonBlank({p.cwd, in.env->CWD()});
    e.project_dir = e.cwd;
    e.model = p.model;
    MarkSalvaged(e, *decoded);
    if (row->kind == "tool") {
      e.tool_name = envelope::SafeToolName(p.tool_name);
      if (IsBlank(e.tool_name)) e.tool_name = UnnamedTool(kApp);
      e.tool_use_id = p.tool_call_id;
      e.tool_input = BraceUnwrapped(p.tool_input);
      ApplyIntent(in, e);
      if (e.canonical_paths.empty() && !e.cwd.empty()) {
        if (auto doc = json::Parse(e.tool_input); doc && doc->Root().IsObject()) {
          auto path = doc->Root().FindExact("path");
          if (path && path->IsString()) {
            const std::string_view rel = path->String();
            if (!rel.empty() && rel.front() != '/' && rel.find("://") == std::string_view::npos) {
              e.canonical_paths = JoinedCanonical(e.cwd, rel);
            }
          }
        }
      }
      if (!p.tool_output.empty()) e.tool_output = p.tool_output;
      if (auto f = ReadError(p.error)) {
        MarkFailed(e, f->message);
        e.failure_type = f->code;
      }
    } else {
      e.tool_name = row->tool_name;
      e.user_prompt = FlattenPrompt(p.prompt);
    }
    AddNamed(out, std::move(e));
    return out;
  }
};

}  // namespace

const adapter::Adapter& Get() {
  static const KimiCode kAdapter;
  return kAdapter;
}

}  // namespace tovra::apps::kimi_code
