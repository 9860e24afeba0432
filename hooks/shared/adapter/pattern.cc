#include "hooks/shared/adapter/pattern.h"

#include "hooks/shared/envelope/event.h"
#include "internal/json/document.h"
#include "internal/textfmt/space.h"

namespace tovra::adapter {

bool IsBlank(std::string_view s) { return textfmt::TrimSpaceGo(s).empty(); }
std::string_view Trim(std::string_view s) { return textfmt::TrimSpaceGo(s); }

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
  if (row != nullptr) {
    if (row->phase == "pre" || row->phase == "post") e.phase = row->phase;
    e.kind = row->kind;
  }
  return e;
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

std::string UnnamedTool(std::string_view app) { return std::string(app) + ":unnamed-tool"; }

std::vector<std::string> JoinedCanonical(std::string_view cwd, std::string_view rel) {
  return envelope::Canonicalize(envelope::CleanSlashPath(std::string(cwd) + "/" + std::string(rel)));
}

}  // namespace tovra::adapter
