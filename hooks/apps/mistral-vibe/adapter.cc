#include "hooks/apps/mistral-vibe/adapter.h"

#include <cmath>

#include "hooks/shared/adapter/pattern.h"
#include "hooks/shared/envelope/extract.h"
#include "internal/json/document.h"
#include "internal/textfmt/ascii.h"

namespace tovra::apps::mistral_vibe {

namespace {

using namespace adapter;

constexpr std::string_view kApp = "mistral-vibe";

struct Payload {
  std::string session_id, transcript_path, cwd, parent_session_id, hook_event_name, tool_name, tool_call_id,
      tool_input, tool_status, tool_output, tool_output_text, tool_error;
  double duration_ms = 0;
};

json::Fields Record(Payload& p) {
  json::Fields f("payload");
  f.String("session_id", &p.session_id)
      .String("transcript_path", &p.transcript_path)
      .String("cwd", &p.cwd)
      .String("parent_session_id", &p.parent_session_id)
      .String("hook_event_name", &p.hook_event_name)
      .String("tool_name", &p.tool_name)
      .String("tool_call_id", &p.tool_call_id)
      .Raw("tool_input", &p.tool_input)
      .String("tool_status", &p.tool_status)
      .Raw("tool_output", &p.tool_output)
      .String("tool_output_text", &p.tool_output_text)
      .String("tool_error", &p.tool_error)
      .Double("duration_ms", &p.duration_ms);
  return f;
}

constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"bash", "Bash"},          {"git_bash", "Bash"},   {"powershell", "Bash"},
    {"read_file", "Read"},     {"write_file", "Write"}, {"edit", "Edit"}};

std::optional<std::string_view> Alias(std::string_view trimmed) {
  const std::string lower = textfmt::LowerASCII(trimmed);
  for (const auto& [from, to] : kAliases) {
    if (from == lower) return to;
  }
  return std::nullopt;
}

std::string ResolveTool(std::string_view raw) {
  const std::string_view t = Trim(raw);
  if (t.empty()) return UnnamedTool(kApp);
  if (auto a = Alias(t)) return std::string(*a);
  std::string name = envelope::SafeToolName(t);
  if (name.size() > envelope::kToolNameLimit) return UnnamedTool(kApp);
  return name;
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool DriveForm(std::string_view p) { return p.size() > 2 && IsLetter(p[0]) && p[1] == ':' && (p[2] == '\\' || p[2] == '/'); }

std::string Absolute(const std::string& path, const std::string& cwd) {
  if (path.empty() || path.front() == '/' || DriveForm(path)) return path;
  if (!cwd.empty() && cwd.front() == '/') return envelope::CleanSlashPath(cwd + "/" + path);
  if (DriveForm(cwd)) {
    std::string base = cwd;
    while (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.pop_back();
    std::string rel = path;
    for (char& c : rel) {
      if (c == '/') c = '\\';
    }
    return base + "\\" + rel;
  }
  return path;
}

class MistralVibe final : public Adapter {
 public:
  std::string_view App() const override { return kApp; }

  Result<Out> Decode(const In& in) const override {
    Payload p;
    auto decoded = DecodeRowPayload(
        in.raw, p, Record,
        {{"tool_call_id", &Payload::tool_call_id}, {"parent_session_id", &Payload::parent_session_id}});
    if (!decoded) return Fail(decoded.error());
    Out out = RowPayloadOut(p);
    AddAlias(out.aliases, "tool_call_id", p.tool_call_id, "stable");
    AddAlias(out.aliases, "parent_session_id", p.parent_session_id, "alias");
    const std::string_view raw_name = Trim(p.tool_name);
    AddRawToolName(out.aliases, raw_name, Alias(raw_name).has_value());
    auto started = StartRowEvent(in, p, *decoded);
    if (!started) return out;
    auto& [row, e] = *started;
    e.tool_use_id = p.tool_call_id;
    if (row.kind == "tool") {
      e.tool_name = ResolveTool(p.tool_name);
      e.tool_input = ObjectOrUnwrapped(p.tool_input);
      envelope::Intent intent = envelope::Extract(e.tool_name, e.tool_input, in.manifest->extractors);
      e.declared_command = std::move(intent.command);
      for (const std::string& path : intent.paths) e.canonical_paths.push_back(Absolute(path, p.cwd));
      MarkNoToolInput(e);
      if (out.raw_event == "post_tool") {
        e.tool_output = p.tool_output_text;
        e.error_message = p.tool_error;
        e.duration_ms = p.duration_ms > 0 ? static_cast<std::int64_t>(std::trunc(p.duration_ms)) : 0;
        e.is_interrupt = p.tool_status == "cancelled";
        if (auto doc = json::Parse(p.tool_output); doc && doc->Root().IsObject()) {
          std::optional<std::int64_t> code;
          json::Fields f("toolOutput");
          f.OptInt("exit_code", &code);
          if (f.Decode(doc->Root())) e.exit_code = code;
        }
      }
    } else {
      e.tool_name = row.tool_name;
    }
    AddNamed(out, std::move(e));
    return out;
  }
};

}  // namespace

const adapter::Adapter& Get() {
  static const MistralVibe kAdapter;
  return kAdapter;
}

}  // namespace tovra::apps::mistral_vibe
