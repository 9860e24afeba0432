#include "internal/shipwriters/json_groups.h"
#include "internal/shipwriters/toml_family.h"

#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/onboard/recognize.h"
#include "internal/paths/paths.h"
#include "internal/rootread/rootread.h"
#include "internal/shipwriters/registry.h"

namespace tovra::shipwriters {

const tomltables::Value* TomlKey(const tomltables::Table& t, std::string_view key) {
  auto it = t.find(std::string(key));
  return it == t.end() ? nullptr : &it->second;
}

std::string TomlCommandText(const tomltables::Table& t) {
  const tomltables::Value* v = TomlKey(t, "command");
  return v == nullptr ? std::string() : tomltables::String(*v);
}

bool TomlTableReachesTovraHook(const tomltables::Table& t) {
  std::string c = TomlCommandText(t);
  return !c.empty() && onboard::CommandReachesTovraHook(c);
}

Result<std::pair<std::string, bool>> TomlUpgrade(
    std::string text, const tomltables::Variant& v,
    const std::function<std::optional<tomltables::Table>(const tomltables::Table&)>& wanted_for) {
  bool changed = false;
  for (;;) {
    auto doc = tomltables::Parse(text, v);
    if (!doc) return Fail(doc.error());
    bool pass = false;
    const auto& spans = doc->Tables();
    for (size_t i = 0; i < spans.size(); ++i) {
      std::optional<tomltables::Table> want = wanted_for(spans[i].table);
      if (!want || v.Equal(spans[i].table, *want)) continue;
      auto next = doc->Replace(static_cast<int>(i), *want);
      if (!next) return Fail(next.error());
      text = std::move(*next);
      pass = true;
      break;
    }
    if (!pass) break;
    changed = true;
  }
  return std::pair{std::move(text), changed};
}

Result<std::string> WithoutEmptyInlineArray(std::string_view text, std::string_view key) {
  const re2::RE2 assign("^[ \\t]*(?:" + re2::RE2::QuoteMeta(key) + "|\"" + re2::RE2::QuoteMeta(key) +
                        "\")[ \\t]*=");
  const re2::RE2 empty("[ \\t]*\\[[ \\t]*\\][ \\t]*(#.*)?\\r?");
  size_t start = 0;
  int line_no = 0;
  while (start < text.size()) {
    ++line_no;
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(start, end - start);
    std::string_view body = line.substr(0, line.find('\n'));
    std::string_view trimmed = body.substr(std::min(body.size(), body.find_first_not_of(" \t")));
    // Only keys before the first table header are top-level keys.
    if (trimmed.starts_with("[")) break;
    re2::StringPiece rest(body.data(), body.size());
    if (re2::RE2::Consume(&rest, assign)) {
      std::string comment;
      if (re2::RE2::FullMatch(rest, empty, &comment)) {
        std::string out(text.substr(0, start));
        if (!comment.empty()) out += comment + "\n";
        out += text.substr(end);
        return out;
      }
      return Fail(WrapAs(Error(tomltables::kErrNotArrayOfTables),
                         fmt::format("line {} sets {} as an inline value; its entries must be [[{}]] tables, which "
                                     "cannot be added beside it",
                                     line_no, key, key)));
    }
    start = end;
  }
  return std::string(text);
}

onboard::OnboardResult WriteTomlHooks(const TomlMember& m, std::string_view home, std::string_view os, bool dry_run,
                                      bool upgrade) {
  onboard::OnboardResult r;
  r.harness = std::string(m.key);
  r.path = m.settings_path(home);
  if (!m.detect(home)) return r;
  if (!DetectedAndLit(r, m.key, os)) return r;
  std::string old;
  if (!ReadSettings(r, old)) return r;
  auto merged = m.merge(old, paths::TovraHookBinary(), upgrade);
  if (!merged) {
    // A refusal leaves the file byte for byte: nothing is re-rendered.
    r.failed = true;
    r.note = Is(merged.error(), tomltables::kErrNotArrayOfTables)
                 ? fmt::format("{} keeps hooks in a form this writer cannot extend, left untouched: {}", r.path,
                               merged.error().Text())
                 : fmt::format("{} does not parse as TOML, left untouched: {}", r.path, merged.error().Text());
    r.lanes = m.coverage(old, os);
    return r;
  }
  r.changed = merged->second;
  r.note = m.onboard_note;
  r.lanes = m.coverage(WriteChanged(r, old, std::move(merged->first), dry_run), os);
  return r;
}

}  // namespace tovra::shipwriters
