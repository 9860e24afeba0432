#include "hooks/apps/hermes-agent/adapter.h"

#include <cmath>
#include <cstdlib>

#include "hooks/shared/adapter/pattern.h"
#include "internal/json/document.h"
#include "internal/textfmt/utf8.h"

namespace tovra::apps::hermes_agent {

namespace {

using namespace adapter;

constexpr std::string_view kApp = "hermes-agent";

struct Payload {
  std::string hook_event_name, tool_name, tool_input, session_id, cwd, profile, extra;
};

// "duration_ms" and "returncode" keep their number's text.
struct Extra {
  std::string task_id, tool_call_id, turn_id, api_request_id, parent_session_id, user_message, assistant_response,
      response_text, delta, final_response, result, duration_ms, status, error_type, error_message, command, output,
      returncode, model;
};

json::Fields Record(Payload& p) {
  json::Fields f("payload");
  f.String("hook_event_name", &p.hook_event_name)
      .Custom("tool_name",
              [&p](const json::Value& v, const std::string& path) -> Status {
                if (v.IsNull()) return {};
                if (!v.IsString()) return Fail(json::MismatchError(v, path, "string"));
                p.tool_name = std::string(v.String());
                return {};
              })
      .Raw("tool_input", &p.tool_input)
      .String("session_id", &p.session_id)
      .String("cwd", &p.cwd)
      .String("profile", &p.profile)
      .Raw("extra", &p.extra);
  return f;
}

// A number, or a string holding one, as text.
json::Fields::Setter NumberText(std::string* out) {
  return [out](const json::Value& v, const std::string& path) -> Status {
    if (v.IsNull()) return {};
    if (v.IsNumber()) {
      *out = std::string(v.NumberText());
      return {};
    }
    if (v.IsString()) {
      auto inner = json::Parse(v.String());
      if (inner && inner->Root().IsNumber()) {
        *out = std::string(inner->Root().NumberText());
        return {};
      }
    }
    return Fail(json::MismatchError(v, path, "number"));
  };
}

Extra ReadExtra(std::string_view raw) {
  Extra x;
  if (raw.empty() || !json::Valid(raw)) return x;
  auto doc = json::Parse(raw);
  json::Fields f("extra");
  f.String("task_id", &x.task_id)
      .String("tool_call_id", &x.tool_call_id)
      .String("turn_id", &x.turn_id)
      .String("api_request_id", &x.api_request_id)
      .String("parent_session_id", &x.parent_session_id)
      .String("user_message", &x.user_message)
      .String("assistant_response", &x.assistant_response)
      .String("response_text", &x.response_text)
      .String("delta", &x.delta)
      .String("final_response", &x.final_response)
      .Raw("result", &x.result)
      .Custom("duration_ms", NumberText(&x.duration_ms))
      .String("status", &x.status)
      .String("error_type", &x.error_type)
      .String("error_message", &x.error_message)
      .String("command", &x.command)
      .String("output", &x.output)
      .Custom("returncode", NumberText(&x.returncode))
      .String("model", &x.model);
  if (f.Decode(doc->Root())) return x;
  // Member by member, by exact name: a member of another type is empty and
  // the others still count.
  x = Extra{};
  const json::Value root = doc->Root();
  if (!root.IsObject()) return x;
  auto str = [&root](std::string_view key) {
    auto v = root.FindExact(key);
    return v && v->IsString() ? std::string(v->String()) : std::string();
  };
  auto num = [&root](std::string_view key) {
    auto v = root.FindExact(key);
    return v && v->IsNumber() ? std::string(v->NumberText()) : std::string();
  };
  x.task_id = str("task_id");
  x.tool_call_id = str("tool_call_id");
  x.turn_id = str("turn_id");
  x.api_request_id = str("api_request_id");
  x.parent_session_id = str("parent_session_id");
  x.user_message = str("user_message");
  x.assistant_response = str("assistant_response");
  x.response_text = str("response_text");
  x.delta = str("delta");
  x.final_response = str("final_response");
  if (auto v = root.FindExact("result")) x.result = std::string(v->Raw());
  x.duration_ms = num("duration_ms");
  x.status = str("status");
  x.error_type = str("error_type");
  x.error_message = str("error_message");
  x.command = str("command");
  x.output = str("output");
  x.returncode = num("returncode");
  x.model = str("model");
  return x;
}

std::int64_t Duration(std::string_view s) {
  if (auto i = WholeInt(s)) return *i;
  if (s.empty()) return 0;
  const std::string text(s);
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(d)) return 0;
  return static_cast<std::int64_t>(std::trunc(d));
}

constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"terminal", "Bash"}, {"read_file", "Read"}, {"write_file", "Write"}, {"patch", "Edit"}};

std::string CleanTool(std::string_view trimmed) {
  for (const auto& [from, to] : kAliases) {
    if (from == trimmed) return std::string(to);
  }
  std::string kept;
  std::string_view s = trimmed;
  while (!s.empty()) {
    const auto d = textfmt::DecodeRune(s);
    if (!d.valid) {
      textfmt::AppendUTF8(kept, 0xFFFD);
    } else if (!(d.rune < 32 || d.rune == 127 || (d.rune >= 128 && d.rune <= 159))) {
      kept.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  const std::string_view t = Trim(kept);
  if (t.empty() || t.size() > envelope::kToolNameLimit) return "hermes-agent:unrepresentable-name";
  return envelope::SafeToolName(t);
}

bool IsFileTool(std::string_view name) { return name == "Read" || name == "Write" || name == "Edit"; }

class HermesAgent final : public Adapter {
 public:
  std::string_view App() const override { return kApp; }

  Result<Out> Decode(const In& in) const override {
    Payload p;
    auto decoded = DecodeOrSalvage(in.raw, p, Record,
                                   {{"hook_event_name", &Payload::hook_event_name},
                                    {"tool_name", &Payload::tool_name},
                                    {"session_id", &Payload::session_id},
                                    {"cwd", &Payload::cwd},
                                    {"profile", &Payload::profile}});
    if (!decoded) return Fail(decoded.error());
    const Extra x = ReadExtra(p.extra);
    Out out;
    out.raw_event = p.hook_event_name;
    AddAlias(out.aliases, "session_id", p.session_id, "alias");
    AddAlias(out.aliases, "parent_session_id", x.parent_session_id, "alias");
    AddAlias(out.aliases, "task_id", x.task_id, "alias");
    AddAlias(out.aliases, "turn_id", x.turn_id, "alias");
    AddAlias(out.aliases, "tool_call_id", x.tool_call_id, "stable");
    AddAlias(out.aliases, "api_request_id", x.api_request_id, "alias");
    AddAlias(out.aliases, "profile", p.profile, "alias");
    const auto row = in.manifest->EventFor(p.hook_event_name);
    if (!row || row->tool_name == "-") return out;
    envelope::Event e = BaseEvent(in, &*row);
    e.session_id = FirstNonBlank({p.session_id, in.env->Get("HERMES_SESSION_ID")});
    e.cwd = FirstNonBlank({p.cwd, in.env->CWD()});
    e.project_dir = e.cwd;
    e.tool_use_id = x.tool_call_id;
    e.generation_id = x.turn_id;
    e.model = x.model;
    MarkSalvaged(e, *decoded);
    if (row->kind != "tool") {
      e.tool_name = row->tool_name;
      e.user_prompt = x.user_message;
      e.agent_text = FirstNonBlank({x.assistant_response, x.response_text, x.delta, x.final_response});
      AddNamed(out, std::move(e));
      return out;
    }
    if (!IsBlank(p.tool_name)) {
      e.tool_name = CleanTool(Trim(p.tool_name));
    } else if (!row->tool_name.empty()) {
      e.tool_name = row->tool_name;
    } else {
      e.tool_name = UnnamedTool(kApp);
    }
    e.tool_input = ValidNonNull(p.tool_input);
    ApplyIntent(in, e);
    if (e.canonical_paths.empty() && IsFileTool(e.tool_name)) {
      if (auto doc = json::Parse(e.tool_input); doc && doc->Root().IsObject()) {
        std::string path;
        json::Fields f("fileInput");
        f.String("path", &path);
        if (f.Decode(doc->Root())) {
          const std::string_view rel = Trim(path);
          if (!rel.empty() && rel.front() != '/' && rel.front() != '\\' && rel.find(":\\") == std::string_view::npos &&
              !e.cwd.empty() && e.cwd.front() == '/') {
            e.canonical_paths = JoinedCanonical(e.cwd, rel);
          }
        }
      }
    }
    e.duration_ms = Duration(x.duration_ms);
    e.tool_output = Flatten(x.result);
    if (e.tool_output.empty() && !x.output.empty()) e.tool_output = x.output;
    if (e.declared_command.empty() && e.tool_input.empty() && !IsBlank(x.command)) {
      e.declared_command = std::string(Trim(x.command));
    }
    if (!x.returncode.empty()) e.exit_code = WholeInt(x.returncode);
    const bool failed = (x.status.empty() || x.status == "ok") ? !IsBlank(x.error_message) : true;
    if (failed) {
      MarkFailed(e, FirstNonBlank({x.error_message, x.status}));
      e.failure_type = FirstNonBlank({x.error_type, x.status});
    }
    out.events.push_back(std::move(e));
    return out;
  }
};

}  // namespace

const adapter::Adapter& Get() {
  static const HermesAgent kAdapter;
  return kAdapter;
}

}  // namespace tovra::apps::hermes_agent
