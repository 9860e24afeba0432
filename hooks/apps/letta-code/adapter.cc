#include "hooks/apps/letta-code/adapter.h"

#include "hooks/shared/adapter/pattern.h"
#include "hooks/shared/envelope/salvage.h"
#include "internal/json/document.h"
#include "internal/json/writer.h"

namespace tovra::apps::letta_code {

namespace {

using namespace adapter;

constexpr std::string_view kApp = "letta-code";
constexpr std::string_view kUnreadable =
    "payload is not readable JSON and no event name could be recovered from it or from LETTA_HOOK_EVENT";

// The payload's members as raw values, each read on its own.
class Members {
 public:
  void Set(std::string key, std::string raw) { raw_[std::move(key)] = std::move(raw); }
  void Load(const json::Value& root) {
    for (const json::Member& m : root.Members()) raw_[std::string(m.key)] = std::string(m.value.Raw());
  }
  std::string Raw(const std::string& key) const {
    auto it = raw_.find(key);
    return it == raw_.end() ? std::string() : it->second;
  }
  // A string member's text; a member of another type reads as empty.
  std::string Str(const std::string& key) const {
    if (auto s = JSONString(Raw(key))) return *s;
    return {};
  }

 private:
  std::map<std::string, std::string> raw_;
};

std::optional<std::int64_t> Integer(std::string_view raw) {
  auto doc = json::Parse(raw);
  if (!doc) return std::nullopt;
  if (doc->Root().IsString()) return Integer(doc->Root().String());
  if (!doc->Root().IsNumber()) return std::nullopt;
  auto i = doc->Root().Int64();
  if (!i) return std::nullopt;
  return *i;
}

class LettaCode final : public Adapter {
 public:
  std::string_view App() const override { return kApp; }

  Result<Out> Decode(const In& in) const override {
    if (in.raw.empty()) return Fail(std::string(kUnreadable));
    Members m;
    std::string decode_error;
    auto doc = json::Parse(in.raw);
    if (doc && (doc->Root().IsObject() || doc->Root().IsNull())) {
      m.Load(doc->Root());
    } else {
      decode_error = doc ? "json: cannot decode " + std::string(json::KindName(doc->Root().kind())) +
                               " into an object of members"
                         : doc.error().Text();
      auto s = envelope::Salvage(in.raw, {"event_type", "tool_name", "tool_call_id", "working_directory", "agent_id",
                                          "conversation_id"});
      for (auto& [k, v] : s) {
        if (v.empty()) continue;
        std::string enc;
        json::AppendString(&enc, v, false);
        m.Set(k, enc);
      }
    }
    const std::string event = FirstNonBlank({m.Str("event_type"), in.env->Get("LETTA_HOOK_EVENT")});
    if (event.empty()) return Fail(std::string(kUnreadable));
    Out out;
    out.raw_event = event;
    const std::string agent_id = FirstNonBlank({m.Str("agent_id"), in.env->Get("LETTA_AGENT_ID")});
    AddAlias(out.aliases, "agent_id", agent_id, "alias");
    AddAlias(out.aliases, "conversation_id", m.Str("conversation_id"), "alias");
    AddAlias(out.aliases, "tool_call_id", m.Str("tool_call_id"), "stable");
    const auto row = in.manifest->EventFor(event);
    if (!row || row->tool_name == "-") return out;
    envelope::Event e = BaseEvent(in, &*row);
    e.session_id = agent_id;
    e.cwd = FirstNonBlank({m.Str("working_directory"), in.env->Get("LETTA_WORKING_DIR"), in.env->CWD()});
    e.project_dir = e.cwd;
    const bool salvaged = !decode_error.empty();
    MarkSalvaged(e, decode_error);
    if (row->kind != "tool") {
      e.tool_name = row->tool_name;
      e.user_prompt = m.Str("prompt");
      e.agent_text = m.Str("assistant_message");
      e.duration_ms = Integer(m.Raw("duration_ms")).value_or(0);
      AddNamed(out, std::move(e));
      return out;
    }
    const std::string tool_name = m.Str("tool_name");
    const std::string_view name = Trim(tool_name);
    if (name.empty()) {
      e.tool_name = UnnamedTool(kApp);
    } else if (name == "exec_command" || name == "bash") {
      e.tool_name = "Bash";
    } else {
      e.tool_name = envelope::SafeToolName(name);
    }
    e.tool_use_id = m.Str("tool_call_id");
    e.tool_input = BraceUnwrapped(m.Raw("tool_input"));
    ApplyIntent(in, e);
    auto input = json::Parse(e.tool_input);
    const bool object = input && input->Root().IsObject();
    if (e.canonical_paths.empty() && object && !e.cwd.empty() && e.cwd.front() == '/') {
      auto fp = input->Root().FindExact("file_path");
      if (fp && fp->IsString() && !fp->String().empty() && fp->String().front() != '/') {
        e.canonical_paths = JoinedCanonical(e.cwd, fp->String());
      }
    }
    if (!salvaged && (!object || input->Root().size() == 0)) {
      e.args_unavailable = true;
      e.args_unavailable_reason = "tool_input is absent or not a JSON object";
    }
    const std::string result = m.Raw("tool_result");
    if (!result.empty() && json::Valid(result)) {
      std::string status, output;
      json::Fields f("toolResult");
      f.String("status", &status).String("output", &output);
      auto rdoc = json::Parse(result);
      if (rdoc->Root().IsObject() && f.Decode(rdoc->Root()) && (!status.empty() || !output.empty())) {
        e.tool_output = output;
        if (status == "error") MarkFailed(e, output);
      } else {
        e.tool_output = Flatten(result);
      }
    }
    if (const std::string err = m.Str("error_message"); !err.empty()) {
      MarkFailed(e, err);
      e.failure_type = m.Str("error_type");
    }
    out.events.push_back(std::move(e));
    return out;
  }
};

}  // namespace

const adapter::Adapter& Get() {
  static const LettaCode kAdapter;
  return kAdapter;
}

}  // namespace tovra::apps::letta_code
