#include "internal/promptsummary/field.h"

#include <utf8proc.h>

#include <fmt/format.h>

#include "internal/textfmt/utf8.h"
#include "internal/textutil/hidden.h"

namespace tovra::promptsummary {
namespace {

constexpr unsigned char kESC = 0x1B;

bool IsZsSpace(char32_t c) {
  return c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The end of a control string starting at i, or npos when no terminator
// (BEL, ESC \, U+009C) follows.
std::size_t StringEnd(std::string_view s, std::size_t i) {
  for (std::size_t j = i; j < s.size(); ++j) {
    const auto b = static_cast<unsigned char>(s[j]);
    if (b == 0x07) return j + 1;
    if (b == kESC && j + 1 < s.size() && s[j + 1] == '\\') return j + 2;
    if (b == 0xC2 && j + 1 < s.size() && static_cast<unsigned char>(s[j + 1]) == 0x9C) return j + 2;
  }
  return std::string_view::npos;
}

// Appends the grapheme clusters of run to out.
void FlushRun(std::string& run, Clusters& out) {
  if (run.empty()) return;
  std::string unit;
  utf8proc_int32_t state = 0;
  char32_t prev = 0;
  bool have_prev = false;
  std::string_view rest = run;
  while (!rest.empty()) {
    const auto d = textfmt::DecodeRune(rest);
    const std::string_view bytes = rest.substr(0, d.size);
    if (have_prev && utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                                      static_cast<utf8proc_int32_t>(d.rune), &state)) {
      out.push_back(std::move(unit));
      unit.clear();
    }
    unit.append(bytes);
    prev = d.rune;
    have_prev = true;
    rest.remove_prefix(d.size);
  }
  if (!unit.empty()) out.push_back(std::move(unit));
  run.clear();
}

}  // namespace

bool IsC1Introducer(char32_t cp) {
  return cp == 0x90 || cp == 0x98 || cp == 0x9B || cp == 0x9D || cp == 0x9E || cp == 0x9F;
}

std::size_t CountRunes(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += textfmt::DecodeRune(s.substr(i)).size;
  return n;
}

std::size_t SkipEscape(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  const char c = s[i];
  if (c == 'P' || c == 'X' || c == ']' || c == '^' || c == '_') {
    const std::size_t end = StringEnd(s, i + 1);
    return end == std::string_view::npos ? i + 1 : end;
  }
  if (c == '[') {
    for (std::size_t j = i + 1; j < s.size(); ++j) {
      const auto b = static_cast<unsigned char>(s[j]);
      if (b >= 0x20 && b <= 0x3F) continue;
      if (b >= 0x40 && b <= 0x7E) return j + 1;
      return j;
    }
    return s.size();
  }
  return i + textfmt::DecodeRune(s.substr(i)).size;
}

std::size_t SkipC1(std::string_view s, std::size_t i, char32_t cp) {
  if (cp == 0x9B) {
    for (std::size_t j = i; j < s.size(); ++j) {
      const auto b = static_cast<unsigned char>(s[j]);
      if ((b >= 0x20 && b <= 0x3F) || b == 0x7F) continue;
      if (b >= 0x40 && b <= 0x7E) return j + 1;
      return j;
    }
    return s.size();
  }
  const std::size_t end = StringEnd(s, i);
  return end == std::string_view::npos ? i : end;
}

Sanitized Sanitize(std::string_view s) {
  Sanitized out;
  std::string run;
  auto marker = [&](std::string m) {
    FlushRun(run, out.units);
    out.units.push_back(std::move(m));
    out.changed = true;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) == kESC) {
      i = SkipEscape(s, i + 1);
      marker(std::string(kEscMarker));
      continue;
    }
    const auto d = textfmt::DecodeRune(s.substr(i));
    if (!d.valid) {
      marker(fmt::format("\\x{:02X}", static_cast<unsigned char>(s[i])));
      i += 1;
      continue;
    }
    const std::string_view bytes = s.substr(i, d.size);
    i += d.size;
    const char32_t c = d.rune;
    if (c == '\t' || c == ' ') {
      if (!run.empty()) {
        if (run.back() != ' ') run.push_back(' ');
      } else if (!out.units.empty() && out.units.back() != " ") {
        out.units.emplace_back(" ");
      }
      continue;
    }
    if (c == 0) {
      marker("\\0");
    } else if (c == '\n') {
      marker("\\n");
    } else if (c == '\r') {
      marker("\\r");
    } else if (IsC1Introducer(c)) {
      i = SkipC1(s, i, c);
      marker(std::string(kEscMarker));
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      marker(fmt::format("\\x{:02X}", static_cast<unsigned>(c)));
    } else if (textutil::IsHiddenOrControl(c) || IsZsSpace(c)) {
      marker(fmt::format("<U+{:04X}>", static_cast<unsigned>(c)));
    } else {
      run.append(bytes);
    }
  }
  FlushRun(run, out.units);
  auto& u = out.units;
  std::size_t lead = 0;
  while (lead < u.size() && u[lead] == " ") ++lead;
  u.erase(u.begin(), u.begin() + static_cast<std::ptrdiff_t>(lead));
  while (!u.empty() && u.back() == " ") u.pop_back();
  if (!u.empty()) {
    auto& last = u.back();
    while (!last.empty() && last.back() == ' ') last.pop_back();
    if (last.empty()) u.pop_back();
  }
  return out;
}

Rendered Render(const Clusters& units, std::int64_t max) {
  Rendered r;
  if (units.empty()) return r;
  std::int64_t total = 0;
  for (const auto& u : units) total += static_cast<std::int64_t>(CountRunes(u));
  if (max >= total) {
    for (const auto& u : units) r.text += u;
    return r;
  }
  std::int64_t used = 0;
  for (const auto& u : units) {
    const auto n = static_cast<std::int64_t>(CountRunes(u));
    if (used + n > max - 1) break;
    used += n;
    r.text += u;
  }
  while (!r.text.empty() && r.text.back() == ' ') r.text.pop_back();
  r.text += kEllipsis;
  r.cut = true;
  return r;
}

FieldResult Field(std::string_view text, std::int64_t max) {
  auto s = Sanitize(text);
  auto r = Render(s.units, max);
  return {std::move(r.text), s.changed, r.cut};
}

}  // namespace tovra::promptsummary
