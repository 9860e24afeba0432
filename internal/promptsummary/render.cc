#include "internal/promptsummary/enrich.h"
#include "internal/promptsummary/strings.h"

#include <fmt/format.h>

#include "internal/promptsummary/field.h"
#include "internal/promptsummary/text.h"

namespace tovra::promptsummary {
namespace {

struct Entry {
  const RawStep* step = nullptr;  // null: a gap
  std::int64_t gap = 0;
};

}  // namespace

bool Empty(const LocalContext* c) {
  return !c || (c->agent_says.empty() && c->you_asked.empty() && c->agent_reason.empty());
}

std::string CodeLine(std::string_view line, std::int64_t width, const Masker& masker) {
  std::int64_t cols = 0;
  for (char c : line) {
    if (c == '\t') {
      cols += 4;
    } else if (c == ' ') {
      cols += 1;
    } else {
      break;
    }
  }
  if (cols > 8) cols = 8;
  const std::string body = Prose(line, width - cols, &masker);
  if (body.empty()) return "";
  return std::string(static_cast<std::size_t>(cols), ' ') + body;
}

PresentStep RenderStep(const Masker& masker, std::int64_t count, const std::vector<std::string>& words,
                       const std::vector<std::string>& notes, std::string_view via,
                       const std::vector<std::string>& writes, std::string_view stdin_note,
                       const std::vector<std::string>& heredoc) {
  PresentStep p;
  if (words.empty()) return p;
  std::vector<std::string> shown = {words[0]};
  bool left_out = false;
  std::int64_t sum = 0;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const auto n = static_cast<std::int64_t>(CountRunes(words[i]));
    if (i >= 9 || (i >= 2 && sum + n > 160)) {
      left_out = true;
      break;
    }
    shown.push_back(words[i]);
    sum += n + 1;
  }
  const auto text = Field(masker.Command(Join(shown, " ")), 160);
  p.text = text.text;
  if (left_out && !text.cut) p.text += " \u2026";
  p.args_cut = text.cut || left_out;
  const std::string program = Field(masker.Command(words[0]), 64).text;
  if (!program.empty() && p.text.starts_with(program)) p.program = program;
  p.partial = p.args_cut;
  auto cap80 = [&](std::string_view v) {
    auto f = Field(masker.Command(v), 80);
    if (f.cut) p.partial = true;
    return f.text;
  };
  if (!notes.empty()) p.origin = cap80(Join(notes, ", "));
  if (!via.empty()) p.via = cap80(via);
  if (!stdin_note.empty()) p.reads = cap80(stdin_note);
  for (std::size_t i = 0; i < writes.size() && i < 3; ++i) p.writes.push_back(cap80(writes[i]));
  if (writes.size() > 3) {
    p.writes.push_back(fmt::format("+{} more", writes.size() - 3));
    p.partial = true;
  }
  if (!heredoc.empty()) p.partial = true;
  for (std::size_t i = 0; i < heredoc.size() && i < 3; ++i) p.heredoc.push_back(CodeLine(heredoc[i], 72, masker));
  if (heredoc.size() > 3) p.heredoc_more = static_cast<std::int64_t>(heredoc.size() - 3);
  if (count > 1) p.count = count;
  return p;
}

RenderedSteps RenderSteps(const StepsResult& r, std::string_view needle, const Masker& masker) {
  std::vector<Entry> entries;
  for (const auto& s : r.steps) entries.push_back({&s, 0});
  const RawStep* focus = nullptr;
  if (!needle.empty()) {
    for (const auto& s : r.steps) {
      if (IndexFold(Join(s.words, " "), needle)) {
        focus = &s;
        break;
      }
    }
  }
  if (!focus && r.late) {
    entries.push_back({nullptr, r.late_from});
    entries.push_back({&*r.late, 0});
    focus = &*r.late;
    entries.push_back({nullptr, r.more - r.late_from - 1});
  } else {
    entries.push_back({nullptr, r.more});
  }
  RenderedSteps out;
  std::int64_t hidden = 0;
  std::size_t shown = 0;
  bool focus_seen = false;
  for (const auto& e : entries) {
    if (!e.step) {
      hidden += e.gap;
      continue;
    }
    const bool is_focus = e.step == focus;
    const bool show = is_focus || shown < 7 || (shown < 8 && (!focus || focus_seen));
    if (is_focus) focus_seen = true;
    if (!show) {
      hidden += e.step->count;
      continue;
    }
    auto p = RenderStep(masker, e.step->count, e.step->words, e.step->notes, e.step->via, e.step->writes,
                        e.step->reads.note, e.step->reads.hdoc);
    p.gap_before = hidden;
    hidden = 0;
    out.steps.push_back(std::move(p));
    ++shown;
  }
  if (!out.steps.empty() && out.steps[0].gap_before > 0) {
    hidden += out.steps[0].gap_before;
    out.steps[0].gap_before = 0;
  }
  if (!needle.empty()) {
    for (auto& p : out.steps) {
      if (const auto sp = RuneSpanFold(p.text, needle)) {
        p.span = std::array<std::int64_t, 2>{static_cast<std::int64_t>(sp->start), static_cast<std::int64_t>(sp->end)};
        break;
      }
    }
  }
  out.hidden = hidden;
  return out;
}

bool Whole(const PresentEnrich* e) {
  if (!e) return true;
  if (e->kind == "tool") {
    if (e->fields_more > 0 || e->fields.empty()) return false;
    for (const auto& f : e->fields) {
      if (f.nested || f.cut) return false;
    }
    return true;
  }
  if (e->steps_more > 0) return false;
  for (const auto& s : e->steps) {
    if (s.partial || s.args_cut || s.gap_before > 0 || s.heredoc_more > 0 || !s.heredoc.empty()) return false;
  }
  return true;
}

std::string PageText(const PresentEnrich* e) {
  if (!e) return "";
  std::vector<std::string> parts;
  if (e->kind == "tool") {
    parts.push_back(e->tool_label);
    for (const auto& f : e->fields) {
      parts.push_back(f.key);
      parts.push_back(f.value);
    }
    return Join(parts, " ");
  }
  for (const auto& s : e->steps) {
    parts.push_back(s.via);
    parts.push_back(s.text);
    for (const auto& w : s.writes) parts.push_back(w);
    parts.push_back(s.reads);
    for (const auto& h : s.heredoc) parts.push_back(h);
  }
  return Join(parts, " ");
}

bool StructuralWord(std::string_view w) {
  if (w == "&" || w == ";" || w == "|" || w == "&&" || w == "|&" || w == "||") return true;
  while (!w.empty() && w.front() >= '0' && w.front() <= '9') w.remove_prefix(1);
  if (!(w.starts_with(">&") || w.starts_with("<&")) || w.size() < 3) return false;
  if (w.size() == 3 && w[2] == '-') return true;
  for (char c : w.substr(2)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool Page1ShowsAll(const PresentEnrich* e, std::string_view command) {
  if (!e) return true;
  if (!Whole(e)) return false;
  if (e->kind == "tool") return true;
  const std::string page = PageText(e);
  std::size_t from = 0;
  std::size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && (command[i] == ' ' || command[i] == '\t' || command[i] == '\n' ||
                                  command[i] == '\r' || command[i] == '\v' || command[i] == '\f'))
      ++i;
    std::size_t j = i;
    while (j < command.size() && !(command[j] == ' ' || command[j] == '\t' || command[j] == '\n' ||
                                   command[j] == '\r' || command[j] == '\v' || command[j] == '\f'))
      ++j;
    if (j == i) break;
    const std::string_view word = command.substr(i, j - i);
    i = j;
    if (StructuralWord(word)) continue;
    const auto at = page.find(word, from);
    if (at == std::string::npos) return false;
    from = at + word.size();
  }
  return true;
}

}  // namespace tovra::promptsummary
