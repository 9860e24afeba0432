#include "internal/promptsummary/enrich.h"
#include "internal/promptsummary/strings.h"

#include <algorithm>

#include "internal/json/document.h"
#include "internal/json/scan.h"
#include "internal/promptsummary/field.h"
#include "internal/promptsummary/text.h"

namespace tovra::promptsummary {
namespace {

std::string_view TrimSpace(std::string_view v) {
  while (!v.empty() && json::scan::IsSpace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && json::scan::IsSpace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  return v;
}

// The end of the JSON value starting at pos (brackets matched outside
// strings), or npos when the input ends first.
std::size_t ValueEnd(std::string_view in, std::size_t pos) {
  int depth = 0;
  bool str = false;
  for (std::size_t i = pos; i < in.size(); ++i) {
    const char c = in[i];
    if (str) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        str = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      str = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || json::scan::IsSpace(static_cast<unsigned char>(c)))) {
      return i;
    }
  }
  return depth == 0 && !str && pos < in.size() ? in.size() : std::string_view::npos;
}

std::optional<json::Document> ParseRaw(std::string_view raw) {
  auto d = json::Parse(raw);
  if (!d) return std::nullopt;
  return std::move(*d);
}

std::optional<std::string> InlineList(const json::Value& list, const Masker& masker) {
  if (list.size() == 0) return "[]";
  std::vector<std::string> items;
  for (const auto& e : list.Elements()) {
    if (e.IsArray() || e.IsObject()) return std::nullopt;
    if (e.IsString()) {
      items.push_back(OneLineValue(masker.Command(e.String())));
    } else {
      const auto raw = TrimSpace(e.Raw());
      if (raw.empty()) return std::nullopt;
      items.emplace_back(raw);
    }
  }
  const auto f = Field("[" + Join(items, ", ") + "]", 60);
  if (f.cut) return std::nullopt;
  return f.text;
}

PresentField FieldRow(std::string_view name, std::string_view raw, const Masker& masker) {
  PresentField row;
  const auto key = Field(name, 40);
  row.key = key.text;
  row.cut = key.cut;
  raw = TrimSpace(raw);
  if (raw.empty()) return row;
  const auto doc = ParseRaw(raw);
  if (!doc) {
    const auto f = Field(raw, 80);
    row.value = f.text;
    row.cut = row.cut || f.cut;
    return row;
  }
  const json::Value v = doc->Root();
  if (v.IsString()) {
    const auto f = Field(OneLineValue(masker.Command(v.String())), 80);
    row.value = f.text;
    row.cut = row.cut || f.cut;
  } else if (v.IsArray()) {
    if (auto inl = InlineList(v, masker)) {
      row.value = *inl;
    } else {
      row.value = "[\u2026] " + Plural(static_cast<std::int64_t>(v.size()), "item");
      row.nested = true;
    }
  } else if (v.IsObject()) {
    row.value = "{\u2026} " + Plural(static_cast<std::int64_t>(v.size()), "field");
    row.nested = true;
  } else {
    const auto f = Field(raw, 80);
    row.value = f.text;
    row.cut = row.cut || f.cut;
  }
  return row;
}

struct ToolRows {
  std::vector<PresentField> rows;
  std::int64_t more = 0;
  bool readable = false;
};

// Reads members one at a time, so a cut or broken object still gives the
// rows before the fault.
ToolRows ToolFields(std::string_view in, const Masker& masker) {
  ToolRows out;
  std::size_t pos = json::scan::SkipSpace(in, 0);
  if (pos >= in.size() || in[pos] != '{') return out;
  out.readable = true;
  ++pos;
  while (true) {
    pos = json::scan::SkipSpace(in, pos);
    if (pos >= in.size() || in[pos] == '}' || in[pos] == ']') return out;
    if (in[pos] == ',') {
      ++pos;
      continue;
    }
    const auto key_end = ValueEnd(in, pos);
    if (key_end == std::string_view::npos) break;
    const auto key_doc = ParseRaw(in.substr(pos, key_end - pos));
    if (!key_doc) break;
    const std::string name = key_doc->Root().IsString() ? std::string(key_doc->Root().String()) : "";
    pos = json::scan::SkipSpace(in, key_end);
    if (pos >= in.size() || in[pos] != ':') break;
    pos = json::scan::SkipSpace(in, pos + 1);
    const auto val_end = ValueEnd(in, pos);
    if (val_end == std::string_view::npos || val_end == pos) break;
    const std::string_view raw = in.substr(pos, val_end - pos);
    if (!ParseRaw(raw)) break;
    if (out.rows.size() < 8) {
      out.rows.push_back(FieldRow(name, raw, masker));
    } else {
      ++out.more;
    }
    pos = val_end;
  }
  out.readable = !out.rows.empty();
  return out;
}

std::string_view WhyPhrase(std::string_view code) {
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"eval_dynamic", "runs eval on text built while it runs"},
      {"dynamic_command_word", "runs a program whose name is only known when it runs"},
      {"pipe_to_interpreter", "pipes text into a shell or interpreter"},
      {"dash_c_dynamic", "hands a shell -c a script built while it runs"},
      {"interpreter_inline", "runs an inline script in an interpreter"},
      {"exec_forwarder", "hands a command to another program to run"},
      {"shell_dialect", "uses shell syntax Tovra does not read"},
      {"alias_defined", "defines a helper and calls it"},
      {"base64_pipe", "decodes a base64 payload in a pipe"},
      {"heredoc_to_interpreter", "feeds a heredoc script to an interpreter"},
      {"procsub_exec", "runs a process substitution"},
      {"parse_failed", "has syntax Tovra can't parse"},
      {"cap", "is longer or deeper than Tovra reads"},
  };
  for (const auto& [k, v] : table) {
    if (k == code) return v;
  }
  return "contains a construct Tovra can't read";
}

}  // namespace

std::string OneLineValue(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 2) == "\r\n") {
      out += " \u23CE ";
      ++i;
    } else if (text[i] == '\n' || text[i] == '\r') {
      out += " \u23CE ";
    } else if (text.substr(i, 3) == "\u2028" || text.substr(i, 3) == "\u2029") {
      out += " \u23CE ";
      i += 2;
    } else if (text[i] == '\t') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string WhyPlain(const std::vector<std::string>& codes, bool functions, bool aliases) {
  std::vector<std::string> phrases;
  for (const auto& c : codes) {
    std::string p(WhyPhrase(c));
    if (c == "alias_defined") {
      if (functions && aliases) {
        p = "defines a helper function and an alias and calls them";
      } else if (functions) {
        p = "defines a helper function and calls it";
      } else if (aliases) {
        p = "defines an alias and uses it";
      }
    }
    if (std::ranges::find(phrases, p) == phrases.end()) phrases.push_back(std::move(p));
  }
  if (phrases.empty()) return "";
  return "Tovra can't fully read this command: it " + JoinAnd(phrases) + ".";
}

std::optional<PresentEnrich> EnrichShell(std::string_view command, const std::vector<std::string>& codes,
                                         std::string_view needle, const Masker& masker) {
  const auto walked = ShellSteps(command, needle);
  if (!walked.ok || walked.result.steps.empty()) return std::nullopt;
  auto rendered = RenderSteps(walked.result, needle, masker);
  PresentEnrich e;
  e.kind = "shell";
  e.steps = std::move(rendered.steps);
  e.steps_more = rendered.hidden;
  std::vector<std::string> sorted = codes;
  std::ranges::sort(sorted);
  e.why_plain = WhyPlain(sorted, walked.result.functions, walked.result.aliases);
  std::vector<std::string> parts;
  std::int64_t hidden = e.steps_more;
  bool cut = false, heredoc_more = false, spanned = false;
  for (const auto& s : e.steps) {
    hidden += s.gap_before;
    cut = cut || s.args_cut;
    heredoc_more = heredoc_more || s.heredoc_more > 0;
    spanned = spanned || s.span.has_value();
  }
  if (hidden > 0) parts.push_back(Plural(hidden, "more step") + " not shown");
  if (cut) parts.emplace_back("some arguments are cut");
  if (heredoc_more) parts.emplace_back("the rest of the heredoc is not shown");
  if (!needle.empty() && !spanned) parts.push_back("the matched \u201C" + std::string(needle) + "\u201D is past what the steps show");
  if (!parts.empty()) e.not_shown = CapFirst(Join(parts, "; ")) + ".";
  return e;
}

PresentEnrich EnrichTool(std::string_view tool, std::string_view input, const Masker& masker) {
  PresentEnrich e;
  e.kind = "tool";
  if (tool.starts_with("mcp__")) {
    const auto [server, part] = McpParts(tool);
    e.tool_label = Field(server, 64).text;
    const std::string t = Field(part, 64).text;
    if (!t.empty()) e.tool_label += " \u00B7 " + t;
  } else {
    e.tool_label = Field(tool, 64).text;
  }
  if (e.tool_label.empty()) e.tool_label = "unnamed tool";
  auto rows = ToolFields(input, masker);
  if (rows.readable) {
    e.fields = std::move(rows.rows);
    e.fields_more = rows.more;
  }
  std::vector<std::string> parts;
  if (rows.more > 0) parts.push_back(Plural(rows.more, "more field") + " not shown");
  if (std::ranges::any_of(e.fields, [](const PresentField& f) { return f.cut || f.nested; }))
    parts.emplace_back("some values are shortened");
  if (!parts.empty()) e.not_shown = CapFirst(Join(parts, "; ")) + ".";
  return e;
}

}  // namespace tovra::promptsummary
