#include "internal/yaml/resolve.h"

#include <array>
#include <limits>

namespace tovra::yaml {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool OneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text == w) return true;
  }
  return false;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsFloatText(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  bool dot = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && (!dot || frac_digits == 0)) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

size_t Digits(std::string_view s, size_t i, size_t max) {
  size_t n = 0;
  while (i + n < s.size() && n < max && IsDigit(s[i + n])) ++n;
  return n;
}

// Dates as YYYY-M-D, optionally followed by a time ("T", "t" or blanks, then
// H:M:S with an optional fraction and zone).
bool IsTimestampText(std::string_view s) {
  if (Digits(s, 0, 4) != 4 || s.size() < 8 || s[4] != '-') return false;
  size_t i = 5;
  size_t n = Digits(s, i, 2);
  if (n == 0 || i + n >= s.size() || s[i + n] != '-') return false;
  i += n + 1;
  n = Digits(s, i, 2);
  if (n == 0) return false;
  i += n;
  if (i == s.size()) return true;
  if (s[i] == 'T' || s[i] == 't') {
    ++i;
  } else if (s[i] == ' ' || s[i] == '\t') {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  } else {
    return false;
  }
  for (int part = 0; part < 3; ++part) {
    n = Digits(s, i, 2);
    if (n == 0) return false;
    i += n;
    if (part < 2) {
      if (i >= s.size() || s[i] != ':') return false;
      ++i;
    }
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (Digits(s, i, 9) == 0) return false;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i == s.size()) return true;
  if (s.substr(i) == "Z" || s.substr(i) == "z") return true;
  if (s[i] != '+' && s[i] != '-') return false;
  ++i;
  n = Digits(s, i, 2);
  if (n == 0) return false;
  i += n;
  if (i < s.size() && s[i] == ':') {
    ++i;
    if (Digits(s, i, 2) != 2) return false;
    i += 2;
  }
  return i == s.size();
}

}  // namespace

std::optional<int64_t> ParseInt(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != '_') s.push_back(c);
  }
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  if (i >= s.size()) return std::nullopt;
  int base = 10;
  if (s.size() - i > 1 && s[i] == '0') {
    char p = s[i + 1];
    if (p == 'x' || p == 'X') {
      base = 16, i += 2;
    } else if (p == 'o' || p == 'O') {
      base = 8, i += 2;
    } else if (p == 'b' || p == 'B') {
      base = 2, i += 2;
    } else {
      base = 8, i += 1;
    }
    if (i >= s.size()) return std::nullopt;
  }
  // Accumulate as a negative number so that the most negative value fits.
  int64_t value = 0;
  const int64_t min = std::numeric_limits<int64_t>::min();
  for (; i < s.size(); ++i) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    if (value < (min + d) / base) return std::nullopt;
    value = value * base - d;
  }
  if (negative) return value;
  if (value == min) return std::nullopt;
  return -value;
}

std::optional<bool> ParseOldBool(std::string_view text) {
  if (OneOf(text, {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"})) return true;
  if (OneOf(text, {"n", "N", "no", "No", "NO", "off", "Off", "OFF"})) return false;
  return std::nullopt;
}

std::string_view ResolvePlain(std::string_view text) {
  if (OneOf(text, {"", "~", "null", "Null", "NULL"})) return "!!null";
  if (OneOf(text, {"true", "True", "TRUE", "false", "False", "FALSE"})) return "!!bool";
  if (text == "<<") return "!!merge";
  if (OneOf(text, {".nan", ".NaN", ".NAN", ".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF",
                   "-.inf", "-.Inf", "-.INF"})) {
    return "!!float";
  }
  char c = text[0];
  if (!(IsDigit(c) || c == '-' || c == '+' || c == '.')) return "!!str";
  if (ParseInt(text)) return "!!int";
  // Integers beyond int64_t still read as integers (the unsigned range).
  std::string plain;
  for (char ch : text) {
    if (ch != '_') plain.push_back(ch);
  }
  bool all_digits = !plain.empty() && plain[0] != '0';
  for (char ch : plain) all_digits = all_digits && IsDigit(ch);
  if (all_digits && (plain.size() < 20 ||
                     (plain.size() == 20 && plain <= std::string_view("18446744073709551615")))) {
    return "!!int";
  }
  if (IsFloatText(plain)) return "!!float";
  if (IsTimestampText(text)) return "!!timestamp";
  return "!!str";
}

std::string ShortTag(std::string_view tag) {
  if (tag.starts_with(kLongTagPrefix)) {
    return "!!" + std::string(tag.substr(kLongTagPrefix.size()));
  }
  return std::string(tag);
}

}  // namespace tovra::yaml
