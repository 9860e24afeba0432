#include "internal/json/number.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "internal/json/scan.h"

namespace tovra::json {
namespace {

std::string Quoted(std::string_view s) {
  // strconv's errors quote the input with %q; literals are plain ASCII here.
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q.push_back('\\');
    q.push_back(c);
  }
  q.push_back('"');
  return q;
}

template <class T>
Result<T> ParseInteger(std::string_view literal, std::string_view fn) {
  T v{};
  const char* b = literal.data();
  const char* e = b + literal.size();
  // from_chars takes no '+' and no leading spaces, like ParseInt on JSON text;
  // "-0" reads as 0 for signed targets and fails for unsigned ones.
  auto [ptr, ec] = std::from_chars(b, e, v, 10);
  if (ec == std::errc::result_out_of_range && ptr == e) {
    return Fail(Errorf("strconv.{}: parsing {}: value out of range", fn, Quoted(literal)));
  }
  if (ec != std::errc() || ptr != e || literal.empty()) {
    return Fail(Errorf("strconv.{}: parsing {}: invalid syntax", fn, Quoted(literal)));
  }
  return v;
}

}  // namespace

Result<std::int64_t> ParseInt64(std::string_view literal) {
  return ParseInteger<std::int64_t>(literal, "ParseInt");
}

Result<std::uint64_t> ParseUint64(std::string_view literal) {
  return ParseInteger<std::uint64_t>(literal, "ParseUint");
}

Result<double> ParseDouble(std::string_view literal) {
  if (!IsNumberLiteral(literal)) {
    return Fail(Errorf("strconv.ParseFloat: parsing {}: invalid syntax", Quoted(literal)));
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (ec == std::errc() && ptr == literal.data() + literal.size()) return v;
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports underflow and overflow alike; strtod tells them apart.
    std::string z(literal);
    errno = 0;
    double d = std::strtod(z.c_str(), nullptr);
    if (!std::isinf(d)) return d;
    return Fail(Errorf("strconv.ParseFloat: parsing {}: value out of range", Quoted(literal)));
  }
  return Fail(Errorf("strconv.ParseFloat: parsing {}: invalid syntax", Quoted(literal)));
}

void AppendDouble(std::string* out, double value) {
  if (value == 0) {
    out->append(std::signbit(value) ? "-0" : "0");
    return;
  }
  // The shortest round-trip digits come from to_chars in exponent form; the
  // layout is ours, since to_chars' plain form prints every digit of a large
  // integer where Go pads the shortest digits with zeros. Built on the stack:
  // at most a sign, 17 digits, "0." and 5 zeros, or 21 integer digits.
  char sci[32];
  const char* sci_end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* s = sci;
  char text[40];
  char* w = text;
  if (*s == '-') {
    *w++ = '-';
    ++s;
  }
  char digits[20];
  int n = 0;
  digits[n++] = *s++;
  if (*s == '.') {
    for (++s; *s != 'e'; ++s) digits[n++] = *s;
  }
  ++s;  // 'e'
  bool exp_negative = *s++ == '-';
  int exp = 0;
  for (; s < sci_end; ++s) exp = exp * 10 + (*s - '0');
  if (exp_negative) exp = -exp;

  auto put_digits = [&](int from, int to) {
    for (int i = from; i < to; ++i) *w++ = digits[i];
  };
  double a = std::fabs(value);
  if (a < 1e-6 || a >= 1e21) {
    *w++ = digits[0];
    if (n > 1) {
      *w++ = '.';
      put_digits(1, n);
    }
    *w++ = 'e';
    *w++ = exp < 0 ? '-' : '+';
    w = std::to_chars(w, text + sizeof text, exp < 0 ? -exp : exp).ptr;
  } else if (exp >= n - 1) {
    put_digits(0, n);
    for (int i = n - 1; i < exp; ++i) *w++ = '0';
  } else if (exp >= 0) {
    put_digits(0, exp + 1);
    *w++ = '.';
    put_digits(exp + 1, n);
  } else {
    *w++ = '0';
    *w++ = '.';
    for (int i = -exp - 1; i > 0; --i) *w++ = '0';
    put_digits(0, n);
  }
  out->append(text, static_cast<std::size_t>(w - text));
}

std::string FormatDouble(double value) {
  std::string s;
  AppendDouble(&s, value);
  return s;
}

bool IsNumberLiteral(std::string_view text) {
  if (text.empty()) return false;
  std::size_t pos = 0;
  scan::ScanError err;
  return scan::ScanNumber(text, pos, &err) && pos == text.size();
}

}  // namespace tovra::json
