#include "hooks/shared/adapter/pattern.h"

#include <charconv>

#include "hooks/shared/envelope/event.h"
#include "hooks/shared/envelope/extract.h"
#include "internal/json/document.h"
#include "internal/textfmt/space.h"

namespace tovra::adapter {

bool IsBlank(std::string_view s) { return textfmt::TrimSpace(s).empty(); }
std::string_view Trim(std::string_view s) { return textfmt::TrimSpace(s); }

std::string FirstNonBlank(std::initializer_list<std::string_view> candidates) {
  for (std::string_view c : candidates) {
    if (!IsBlank(c)) return std::string(c);
  }
  return {};
}

envelope::Event BaseEvent(const In& in, const manifest::Event* row) {
  envelope::Event e = envelope::New(in.manifest->daemon_platform, in.anchor.parent_pid, in.anchor.self_pid,
                                    in.anchor.scope, in.now);
  e.user = in.anchor.user;
  if (row != nullptr) ApplyRow(e, *row);
  return e;
}

void ApplyRow(envelope::Event& e, const manifest::Event& row) {
  if (row.phase == "pre" || row.phase == "post") e.phase = row.phase;
  e.kind = row.kind;
}

std::optional<RowEvent> StartRowEvent(const In& in, const SessionPayload& p, std::string_view decode_error) {
  std::optional<manifest::Event> row = in.manifest->EventFor(p.hook_event_name);
  if (!row || row->tool_name == "-") return std::nullopt;
  envelope::Event e = BaseEvent(in, &*row);
  e.session_id = std::string(p.session_id);
  e.cwd = std::string(p.cwd);
  e.project_dir = FirstNonBlank({p.cwd, in.env->CWD()});
  e.transcript_path = std::string(p.transcript_path);
  MarkSalvaged(e, decode_error, "payload did not parse: ");
  return RowEvent{std::move(*row), std::move(e)};
}

void AddAlias(std::vector<identity::Alias>& out, std::string kind, std::string_view value, std::string quality,
              std::string source) {
  if (IsBlank(value)) return;
  out.push_back({std::move(kind), std::string(value), std::move(quality), std::move(source)});
}

Status DecodeRecord(std::string_view raw, const json::Fields& fields) {
  auto doc = json::Parse(raw);
  if (!doc) return Fail(doc.error());
  return fields.Decode(doc->Root());
}

void MarkSalvaged(envelope::Event& e, std::string_view decode_error, std::string_view lead) {
  if (decode_error.empty()) return;
  e.args_unavailable = true;
  e.args_unavailable_reason = std::string(lead) + std::string(decode_error);
}

void MarkNoToolInput(envelope::Event& e) {
  if (!e.tool_input.empty() || e.args_unavailable) return;
  e.args_unavailable = true;
  e.args_unavailable_reason = std::string(kNoToolInputReason);
}

void ApplyIntent(const In& in, std::string_view tool_name, std::string_view tool_input, envelope::Event& e) {
  envelope::Intent intent = envelope::Extract(tool_name, tool_input, in.manifest->extractors);
  e.canonical_paths = std::move(intent.paths);
  e.declared_command = std::move(intent.command);
}

void ApplyIntent(const In& in, envelope::Event& e) { ApplyIntent(in, e.tool_name, e.tool_input, e); }

void MarkFailed(envelope::Event& e, std::string message) {
  e.decision = "failed";
  e.error_message = std::move(message);
}

void AddNamed(Out& out, envelope::Event&& e) {
  if (!IsBlank(e.tool_name)) out.events.push_back(std::move(e));
}

void AddUnknownLifecycle(Out& out, envelope::Event&& e, std::string text) {
  e.kind = "narrative";
  e.tool_name = "agent:Lifecycle:Unknown";
  e.agent_text = std::move(text);
  out.events.push_back(std::move(e));
}

void AddRawToolName(std::vector<identity::Alias>& out, std::string_view trimmed, bool renamed) {
  if (trimmed.empty()) return;
  if (envelope::ReservedNamespace(trimmed) || trimmed.size() > envelope::kToolNameLimit) {
    AddAlias(out, "tool_name_raw", trimmed, "malformed");
  } else if (renamed) {
    AddAlias(out, "tool_name_raw", trimmed, "alias");
  }
}

std::optional<std::string> JSONString(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  auto doc = json::Parse(raw);
  if (!doc || !doc->Root().IsString()) return std::nullopt;
  return std::string(doc->Root().String());
}

std::string Flatten(std::string_view raw) {
  if (raw.empty()) return {};
  auto doc = json::Parse(raw);
  if (!doc || doc->Root().IsNull()) return {};
  if (doc->Root().IsString()) return std::string(doc->Root().String());
  return std::string(raw);
}

std::string ObjectOrUnwrapped(std::string_view raw) {
  if (raw.empty() || !json::Valid(raw)) return {};
  if (envelope::IsJSONObject(raw)) return std::string(raw);
  if (auto s = JSONString(raw); s && envelope::IsJSONObject(*s)) return *s;
  return std::string(raw);
}

std::string BraceUnwrapped(std::string_view raw) {
  if (raw.empty() || !json::Valid(raw)) return {};
  const std::string_view t = Trim(raw);
  if (!t.empty() && t.front() == '"') {
    if (auto s = JSONString(raw); s && json::Valid(*s)) {
      const std::string_view inner = Trim(*s);
      if (!inner.empty() && inner.front() == '{') return *s;
    }
  }
  return std::string(raw);
}

std::string JSONUnwrapped(std::string_view raw) {
  if (auto s = JSONString(raw); s && json::Valid(*s)) return *s;
  return envelope::ValidJSONOrNil(raw);
}

std::string ValidNonNull(std::string_view raw) {
  if (raw.empty() || raw == "null" || !json::Valid(raw)) return {};
  return std::string(raw);
}

std::optional<std::int64_t> WholeInt(std::string_view s) {
  std::int64_t n = 0;
  if (s.empty()) return std::nullopt;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

std::string UnnamedTool(std::string_view app) { return std::string(app) + ":unnamed-tool"; }

std::vector<std::string> JoinedCanonical(std::string_view cwd, std::string_view rel) {
  return envelope::Canonicalize(envelope::CleanSlashPath(std::string(cwd) + "/" + std::string(rel)));
}

}  // namespace tovra::adapter
