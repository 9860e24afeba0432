#include "cmd/tovra-hook/sanitize.h"

#include <utf8proc.h>

#include <array>

#include "internal/textfmt/space.h"
#include "internal/textfmt/utf8.h"
#include "internal/textutil/cut.h"
#include "internal/textutil/hidden.h"

namespace tovra::hook {

namespace {

constexpr std::string_view kWord = "tovra";
constexpr std::string_view kReplacement = "\xef\xbf\xbd";

bool IsSpaceSeparator(char32_t c) {
  if (c == ' ') return true;
  if (c < 0x80) return false;
  return utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ZS;
}

bool IsTabOrZs(char32_t c) { return c == '\t' || IsSpaceSeparator(c); }

// The ASCII letter table, built once.
const std::array<std::string, 128>& LetterTable() {
  static const std::array<std::string, 128> table = [] {
    std::array<std::string, 128> t;
    for (int i = 0; i < 128; ++i) {
      char c = static_cast<char>(i);
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      t[static_cast<std::size_t>(i)] = std::string(1, c);
    }
    return t;
  }();
  return table;
}

bool OnlySpace(std::string_view s) {
  while (!s.empty()) {
    auto d = textfmt::DecodeRune(s);
    if (!textfmt::IsSpaceRune(d.rune) || !d.valid) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

// The character at pos, an invalid byte reading as U+FFFD of size 1.
textfmt::DecodedRune At(std::string_view text, std::size_t pos) { return textfmt::DecodeRune(text.substr(pos)); }

}  // namespace

std::string ReadsAs(char32_t c) {
  if (c < 128) return LetterTable()[c];
  utf8proc_int32_t buf[32];
  int last = 0;
  const utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), buf, 32,
                                                      static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT),
                                                      &last);
  std::string out;
  if (n < 0 || n > 32) {
    textfmt::AppendUTF8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    return out;
  }
  for (utf8proc_ssize_t i = 0; i < n; ++i) {
    const auto cat = utf8proc_category(buf[i]);
    if (cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME) continue;
    textfmt::AppendUTF8(out, static_cast<char32_t>(utf8proc_tolower(buf[i])));
  }
  return out;
}

std::optional<std::pair<std::size_t, std::size_t>> MatchOurToken(std::string_view text, std::size_t pos) {
  std::size_t matched = 0;
  std::size_t i = pos;
  if (i >= text.size()) return std::nullopt;
  {
    const auto d = At(text, i);
    const std::string reading = ReadsAs(d.rune);
    const std::size_t k = reading.rfind('t');
    if (k != std::string::npos && k > 0) {
      const std::string_view rest = std::string_view(reading).substr(k);
      if (rest.size() <= kWord.size() && kWord.starts_with(rest)) {
        matched = rest.size();
        i += d.size;
      }
    }
  }
  while (matched < kWord.size()) {
    if (i >= text.size()) return std::nullopt;
    const auto d = At(text, i);
    const std::string reading = ReadsAs(d.rune);
    if (reading.empty()) {
      if (matched == 0) return std::nullopt;
      i += d.size;
      continue;
    }
    if (reading.size() > kWord.size() - matched || kWord.substr(matched, reading.size()) != reading) {
      return std::nullopt;
    }
    matched += reading.size();
    i += d.size;
  }
  while (i < text.size()) {
    const auto d = At(text, i);
    const std::string reading = ReadsAs(d.rune);
    if (reading.empty() || OnlySpace(reading)) {
      i += d.size;
      continue;
    }
    if (reading.front() == ':') return std::make_pair(i, i + d.size);
    return std::nullopt;
  }
  return std::nullopt;
}

std::string DefangOurPrefix(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  bool changed = false;
  while (pos < text.size()) {
    if (auto m = MatchOurToken(text, pos)) {
      out.append(text.substr(copied, m->first - copied));
      out.append(kReplacement);
      copied = m->second;
      pos = m->second;
      changed = true;
      continue;
    }
    pos += At(text, pos).size;
  }
  if (!changed) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::string SanitizeUntrusted(std::string_view text, std::size_t limit) {
  bool cut = false;
  if (text.size() > 4 * limit) {
    text = text.substr(0, textutil::CutIndex(text, static_cast<std::int64_t>(4 * limit)));
    cut = true;
  }
  std::string out;
  out.reserve(text.size());
  bool in_space = false;
  while (!text.empty()) {
    const auto d = textfmt::DecodeRune(text);
    text.remove_prefix(d.size);
    const char32_t r = d.valid ? d.rune : char32_t{0xFFFD};
    if (IsTabOrZs(r)) {
      if (!in_space) out.push_back(' ');
      in_space = true;
      continue;
    }
    in_space = false;
    if (textutil::IsHiddenOrControl(r)) {
      out.append(kReplacement);
    } else {
      textfmt::AppendUTF8(out, r);
    }
  }
  out = DefangOurPrefix(out);
  if (out.size() <= limit && !cut) return out;
  out.resize(textutil::CutIndex(out, static_cast<std::int64_t>(limit)));
  out.append(kSanitizeTruncated);
  return out;
}

std::string SanitizeForPrompt(std::string_view text) { return SanitizeUntrusted(text, 300); }

std::string SanitizeRunes(std::string_view text, std::size_t limit, bool keep_hidden_as_mark) {
  std::string out;
  std::size_t count = 0;
  bool last_space = false;
  while (!text.empty() && count < limit) {
    const auto d = textfmt::DecodeRune(text);
    text.remove_prefix(d.size);
    if (!d.valid) continue;
    const char32_t r = d.rune;
    if (IsTabOrZs(r)) {
      if (!last_space) {
        out.push_back(' ');
        ++count;
        last_space = true;
      }
      continue;
    }
    if (textutil::IsHiddenOrControl(r)) {
      if (!keep_hidden_as_mark) continue;
      out.append(kReplacement);
    } else if (r == '"') {
      out.push_back('\'');
    } else {
      textfmt::AppendUTF8(out, r);
    }
    ++count;
    last_space = false;
  }
  return DefangOurPrefix(textfmt::TrimSpace(out));
}

std::string SanitizeHoldText(std::string_view text, std::size_t limit) { return SanitizeRunes(text, limit, false); }

std::string SanitizeVerdictText(std::string_view text, std::size_t limit) { return SanitizeRunes(text, limit, true); }

}  // namespace tovra::hook
