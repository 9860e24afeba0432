#include "hooks/apps/openhands/adapter.h"

#include "hooks/shared/adapter/pattern.h"
#include "hooks/shared/envelope/salvage.h"
#include "internal/json/document.h"

namespace tovra::apps::openhands {

namespace {

using namespace adapter;

struct Payload {
  std::string event_type, tool_name, tool_input, tool_response, message, session_id, working_dir, metadata;
};

json::Fields Record(Payload& p) {
  json::Fields f("payload");
  f.String("event_type", &p.event_type)
      .String("tool_name", &p.tool_name)
      .Raw("tool_input", &p.tool_input)
      .Raw("tool_response", &p.tool_response)
      .Raw("message", &p.message)
      .String("session_id", &p.session_id)
      .String("working_dir", &p.working_dir)
      .Raw("metadata", &p.metadata);
  return f;
}

// The file tool's one path, made absolute against an absolute working
// directory, links resolved.
std::vector<std::string> FilePath(const json::Value& input, const std::string& cwd) {
  auto v = input.FindExact("path");
  if (!v || !v->IsString()) return {};
  const std::string_view path = Trim(v->String());
  if (path.empty()) return {};
  std::string p(path);
  if (p.front() != '/' && !cwd.empty() && cwd.front() == '/') p = envelope::CleanSlashPath(cwd + "/" + p);
  return envelope::Canonicalize(p);
}

class OpenHands final : public Adapter {
 public:
  std::string_view App() const override { return "openhands"; }

  Result<Out> Decode(const In& in) const override {
    if (in.raw.empty()) return Fail(std::string(kNotReadable));
    Payload p;
    std::string decode_error;
    if (auto st = DecodeRecord(in.raw, Record(p)); !st) {
      decode_error = st.error().Text();
      auto s = envelope::Salvage(in.raw, {"event_type", "tool_name", "session_id", "working_dir"});
      p = Payload{};
      p.event_type = FirstNonBlank({s["event_type"], in.env->Get("OPENHANDS_EVENT_TYPE")});
      p.tool_name = FirstNonBlank({s["tool_name"], in.env->Get("OPENHANDS_TOOL_NAME")});
      p.session_id = s["session_id"];
      p.working_dir = s["working_dir"];
      if (p.event_type.empty()) return Fail(std::string(kNotReadable));
    }
    Out out;
    out.raw_event = p.event_type;
    if (!p.session_id.empty()) {
      AddAlias(out.aliases, "session_id", p.session_id, "alias", "payload");
    } else {
      AddAlias(out.aliases, "session_id", in.env->Get("OPENHANDS_SESSION_ID"), "alias", "env");
    }
    const auto row = in.manifest->EventFor(p.event_type);
    if (!row || row->tool_name == "-") return out;
    envelope::Event e = BaseEvent(in, &*row);
    const std::string project = in.env->Get("OPENHANDS_PROJECT_DIR");
    e.session_id = FirstNonBlank({p.session_id, in.env->Get("OPENHANDS_SESSION_ID")});
    e.cwd = FirstNonBlank({p.working_dir, project, in.env->CWD()});
    e.project_dir = FirstNonBlank({project, e.cwd});
    MarkSalvaged(e, decode_error);
    if (row->kind != "tool") {
      e.tool_name = row->tool_name;
      if (e.tool_name == "agent:UserPrompt") {
        e.user_prompt = Flatten(p.message);
      } else {
        e.agent_text = Flatten(p.message);
      }
      AddNamed(out, std::move(e));
      return out;
    }
    const std::string name(Trim(FirstNonBlank({p.tool_name, in.env->Get("OPENHANDS_TOOL_NAME")})));
    if (name.empty()) return out;
    e.tool_input = ValidNonNull(p.tool_input);
    if (name == "terminal") {
      e.tool_name = "Bash";
      ApplyIntent(in, e);
    } else if (name == "file_editor") {
      std::string command;
      auto doc = json::Parse(e.tool_input);
      if (doc && doc->Root().IsObject()) {
        if (auto c = doc->Root().FindExact("command"); c && c->IsString()) command = std::string(Trim(c->String()));
        e.canonical_paths = FilePath(doc->Root(), e.cwd);
      }
      e.tool_name = command == "view" ? "Read" : command == "create" ? "Write" : "Edit";
    } else {
      e.tool_name = envelope::SafeToolName(name);
      ApplyIntent(in, e);
    }
    if (e.phase == "post") {
      e.tool_output = Flatten(p.tool_response);
      if (auto doc = json::Parse(p.tool_response); doc && doc->Root().IsObject()) {
        std::optional<std::int64_t> code;
        bool have_code = false;
        if (auto c = doc->Root().FindExact("exit_code")) {
          if (c->IsNull()) {
            code = 0;
            have_code = true;
          } else if (auto i = c->Int64(); c->IsNumber() && i) {
            code = *i;
            have_code = true;
          }
        }
        bool is_error = false;
        bool have_error = false;
        if (auto b = doc->Root().FindExact("is_error"); b && b->IsBool()) {
          is_error = b->Bool();
          have_error = true;
        }
        if (have_code || have_error) {
          e.exit_code = code;
          if (is_error) e.decision = "failed";
        }
      }
    }
    out.events.push_back(std::move(e));
    return out;
  }
};

}  // namespace

const adapter::Adapter& Get() {
  static const OpenHands kAdapter;
  return kAdapter;
}

}  // namespace tovra::apps::openhands
