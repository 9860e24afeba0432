#include "internal/promptsummary/text.h"

#include <utf8proc.h>

#include <fmt/format.h>

#include "internal/promptsummary/field.h"
#include "internal/textfmt/fold.h"
#include "internal/textfmt/utf8.h"
#include "internal/textutil/hidden.h"

namespace tovra::promptsummary {
namespace {

bool IsBidi(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool IsWhite(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0x85) return true;
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto d = textfmt::DecodeRune(s);
    out.push_back(d.rune);
    s.remove_prefix(d.size);
  }
  return out;
}

std::string Encode(const std::vector<char32_t>& r, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) textfmt::AppendUTF8(out, r[i]);
  return out;
}

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string Prose(std::string_view s, std::int64_t max, const Masker* masker) {
  std::string line;
  bool pending = false;
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) == 0x1B) {
      i = SkipEscape(s, i + 1);
      continue;
    }
    const auto d = textfmt::DecodeRune(s.substr(i));
    if (!d.valid) {
      i += 1;
      continue;
    }
    const std::string_view bytes = s.substr(i, d.size);
    i += d.size;
    const char32_t c = d.rune;
    if (IsC1Introducer(c)) {
      i = SkipC1(s, i, c);
      continue;
    }
    if (IsWhite(c)) {
      pending = true;
      continue;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || textutil::IsHiddenOrControl(c) || IsBidi(c)) continue;
    if (pending && !line.empty()) line.push_back(' ');
    pending = false;
    line.append(bytes);
  }
  if (masker) line = masker->Command(line);
  return Field(line, max).text;
}

bool RuneEqualFold(char32_t a, char32_t b) {
  if (a == b) return true;
  const auto lo = [](char32_t c) { return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))); };
  const auto up = [](char32_t c) { return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))); };
  return up(lo(a)) == up(lo(b)) || lo(up(a)) == lo(up(b));
}

std::optional<RuneSpan> RuneSpanFold(std::string_view text, std::string_view needle) {
  const auto t = Runes(text);
  const auto n = Runes(needle);
  if (n.empty() || n.size() > t.size()) return std::nullopt;
  for (std::size_t i = 0; i + n.size() <= t.size(); ++i) {
    std::size_t k = 0;
    while (k < n.size() && RuneEqualFold(t[i + k], n[k])) ++k;
    if (k == n.size()) return RuneSpan{i, i + n.size()};
  }
  return std::nullopt;
}

Capped CapRunes(std::string_view text, std::int64_t max) {
  const auto r = Runes(text);
  if (static_cast<std::int64_t>(r.size()) <= max) return {std::string(text), false};
  std::int64_t cut = -1;
  for (std::int64_t p = max - 1; p >= max - 20 && p >= 1; --p) {
    if (p < static_cast<std::int64_t>(r.size()) && r[static_cast<std::size_t>(p)] == ' ') {
      cut = p;
      break;
    }
  }
  if (cut < 0) cut = max - 1 < 0 ? 0 : max - 1;
  std::string kept = Encode(r, 0, static_cast<std::size_t>(cut));
  while (!kept.empty() && kept.back() == ' ') kept.pop_back();
  kept += kEllipsis;
  return {std::move(kept), true};
}

std::string HumaniseRuleID(std::string_view id) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && IsWhite(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && IsWhite(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    return v;
  };
  std::string_view v = trim(id);
  if (const auto dot = v.rfind('.'); dot != std::string_view::npos && dot + 1 < v.size()) v = v.substr(dot + 1);
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == '-' || c == '_' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  if (out.empty()) return "Approval rule";
  return CapFirst(out);
}

std::pair<std::string, std::string> McpParts(std::string_view tool) {
  if (tool.size() > 4 && tool.starts_with("mcp__")) tool.remove_prefix(5);
  const auto sep = tool.find("__");
  if (sep == std::string_view::npos) return {std::string(tool), ""};
  return {std::string(tool.substr(0, sep)), std::string(tool.substr(sep + 2))};
}

std::string JoinAnd(const std::vector<std::string>& items) {
  if (items.empty()) return "";
  if (items.size() == 1) return items[0];
  std::string out;
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out + " and " + items.back();
}

std::string Plural(std::int64_t n, std::string_view word) {
  if (n == 1) return fmt::format("1 {}", word);
  return fmt::format("{} {}s", n, word);
}

std::string CapFirst(std::string_view text) {
  if (text.empty()) return "";
  const auto d = textfmt::DecodeRune(text);
  if (!d.valid) return std::string(text);
  std::string out;
  textfmt::AppendUTF8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(d.rune))));
  out.append(text.substr(d.size));
  return out;
}

std::optional<std::size_t> IndexFold(std::string_view text, std::string_view needle) {
  if (needle.empty()) return std::nullopt;
  const std::string lt = textfmt::LowerUnicode(text);
  const std::string ln = textfmt::LowerUnicode(needle);
  const auto off = lt.find(ln);
  if (off == std::string::npos) return std::nullopt;
  if (lt.size() == text.size()) return off;
  std::size_t sum = 0;
  std::size_t b = 0;
  while (b < text.size()) {
    if (sum >= off) return b;
    const auto d = textfmt::DecodeRune(text.substr(b));
    sum += textfmt::LowerUnicode(text.substr(b, d.size)).size();
    b += d.size;
  }
  return b;
}

std::size_t EscTokenLen(std::string_view s) {
  if (s.size() >= 2 && s[0] == '\\' && (s[1] == '0' || s[1] == 'n' || s[1] == 'r')) return 2;
  if (s.size() >= 4 && s[0] == '\\' && s[1] == 'x' && IsUpperHex(s[2]) && IsUpperHex(s[3])) return 4;
  if (s.starts_with("<U+")) {
    std::size_t j = 3;
    while (j < s.size() && j < 9 && IsUpperHex(s[j])) ++j;
    if (j > 3 && j < s.size() && s[j] == '>') return j + 1;
  }
  return 0;
}

Capped JoinCapped(std::int64_t max, const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += " \u00B7 ";
    joined += p;
  }
  Clusters units;
  std::string_view rest = joined;
  while (!rest.empty()) {
    if (const auto n = EscTokenLen(rest)) {
      units.emplace_back(rest.substr(0, n));
      rest.remove_prefix(n);
      continue;
    }
    // One grapheme cluster: code points up to the next break.
    auto d = textfmt::DecodeRune(rest);
    std::size_t len = d.size;
    utf8proc_int32_t state = 0;
    char32_t prev = d.rune;
    while (len < rest.size()) {
      const auto next = textfmt::DecodeRune(rest.substr(len));
      if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                           static_cast<utf8proc_int32_t>(next.rune), &state))
        break;
      prev = next.rune;
      len += next.size;
    }
    units.emplace_back(rest.substr(0, len));
    rest.remove_prefix(len);
  }
  auto r = Render(units, max);
  return {std::move(r.text), r.cut};
}

}  // namespace tovra::promptsummary
