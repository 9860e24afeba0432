#include "internal/cloud/policy_text.h"

#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "internal/json/number.h"
#include "internal/textfmt/space.h"
#include "internal/textfmt/utf8.h"

namespace tovra::cloud {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<double> ParseHex(std::string_view body, bool negative) {
  // body follows the "0x" prefix: mantissa digits with an optional point,
  // then the binary exponent, which is required.
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < body.size() && IsHexDigit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && IsHexDigit(body[i])) ++i, ++digits;
  }
  if (digits == 0 || i >= body.size() || (body[i] != 'p' && body[i] != 'P')) return std::nullopt;
  ++i;
  bool negative_exponent = false;
  if (i < body.size() && (body[i] == '+' || body[i] == '-')) negative_exponent = body[i++] == '-';
  const std::size_t exp_start = i;
  while (i < body.size() && IsDigit(body[i])) ++i;
  if (i == exp_start || i != body.size()) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::hex);
  if (ec == std::errc::result_out_of_range) {
    if (!negative_exponent) return std::nullopt;
    v = 0;
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  if (!std::isfinite(v)) return std::nullopt;
  return negative ? -v : v;
}

}  // namespace

std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    for (char c : s) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    return out;
  }
  while (!s.empty()) {
    const textfmt::DecodedRune d = textfmt::DecodeRune(s);
    const char32_t lower = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.rune)));
    textfmt::AppendUTF8(out, lower);
    s.remove_prefix(d.size);
  }
  return out;
}

std::string_view TrimSpaceText(std::string_view s) { return textfmt::TrimSpace(s); }

std::string FormatNumberText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(sci.ptr - buf));
  const std::size_t e = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  if (exponent < -4 || exponent >= 6) return std::string(text);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::optional<double> ParseNumberText(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) return ParseHex(s.substr(2), negative);
  // Decimal: rewritten as a JSON number literal, whose reading is exact and
  // independent of the process locale.
  std::size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  std::string_view int_part = s.substr(0, i);
  std::string_view frac_part;
  if (i < s.size() && s[i] == '.') {
    const std::size_t f = ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    frac_part = s.substr(f, i - f);
  }
  if (int_part.empty() && frac_part.empty()) return std::nullopt;
  std::string_view exp_part;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    const std::size_t x = ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t digits = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == digits) return std::nullopt;
    exp_part = s.substr(x, i - x);
  }
  if (i != s.size()) return std::nullopt;
  while (int_part.size() > 1 && int_part[0] == '0') int_part.remove_prefix(1);
  std::string literal = negative ? "-" : "";
  literal.append(int_part.empty() ? "0" : int_part);
  if (!frac_part.empty()) literal.append(".").append(frac_part);
  if (!exp_part.empty()) literal.append("e").append(exp_part);
  auto v = json::ParseDouble(literal);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return *v;
}

}  // namespace tovra::cloud
