#include "internal/json/number.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "internal/json/scan.h"

namespace tovra::json {
namespace {

std::string Quoted(std::string_view s) {
  // The conversion errors quote the input in the double-quoted form; number
  // literals are plain ASCII, so only '"' and '\\' need escaping here.
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q.push_back('\\');
    q.push_back(c);
  }
  q.push_back('"');
  return q;
}

template <class T>
Result<T> ParseInteger(std::string_view literal, std::string_view what) {
  T v{};
  const char* b = literal.data();
  const char* e = b + literal.size();
  // from_chars takes no '+' and no leading spaces, as JSON text has none;
  // "-0" reads as 0 for signed targets and fails for unsigned ones.
  auto [ptr, ec] = std::from_chars(b, e, v, 10);
  if (ec == std::errc::result_out_of_range && ptr == e) {
    return Fail(Errorf("{} {}: value out of range", what, Quoted(literal)));
  }
  if (ec != std::errc() || ptr != e || literal.empty()) {
    return Fail(Errorf("{} {}: invalid syntax", what, Quoted(literal)));
  }
  return v;
}

}  // namespace

Result<std::int64_t> ParseInt64(std::string_view literal) {
  return ParseInteger<std::int64_t>(literal, "integer");
}

Result<std::uint64_t> ParseUint64(std::string_view literal) {
  return ParseInteger<std::uint64_t>(literal, "unsigned integer");
}

Result<double> ParseDouble(std::string_view literal) {
  if (!IsNumberLiteral(literal)) {
    return Fail(Errorf("number {}: invalid syntax", Quoted(literal)));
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
    return Fail(Errorf("number {}: value out of range", Quoted(literal)));
  }
  return Fail(Errorf("number {}: invalid syntax", Quoted(literal)));
}

namespace {

// 5^k for the fractions of PutExactShort.
constexpr std::uint64_t kPow5[] = {1ull, 5ull, 25ull, 125ull, 625ull, 3125ull, 15625ull, 78125ull,
                                   390625ull, 1953125ull, 9765625ull, 48828125ull, 244140625ull,
                                   1220703125ull, 6103515625ull, 30517578125ull, 152587890625ull,
                                   762939453125ull, 3814697265625ull, 19073486328125ull, 95367431640625ull};

// Writes the value's exact decimal when that is also its shortest round-trip
// form, which needs no digit search: an integer below 2^53, or a fraction
// m / 2^k (k <= 20) from 1e-6 up whose exact decimal has at most 15 digits.
// Another decimal with fewer digits lies at least one unit of the last exact
// digit away, more than half the spacing of doubles there, so it would read
// back as another value. Counts, scores and money-like values take this path.
bool PutExactShort(char*& w, double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  int biased = static_cast<int>((bits >> 52) & 0x7FF);
  if (biased == 0 || biased == 0x7FF) return false;  // subnormal (below 1e-6), not finite
  std::uint64_t m = (bits & ((1ull << 52) - 1)) | (1ull << 52);
  int e = biased - 1075;
  int tz = __builtin_ctzll(m);
  m >>= tz;
  e += tz;
  char* out = w;
  if (bits >> 63) *out++ = '-';
  if (e >= 0) {
    if (64 - __builtin_clzll(m) + e > 53) return false;
    w = std::to_chars(out, out + 20, m << e).ptr;
    return true;
  }
  int k = -e;  // the value is m / 2^k = m * 5^k / 10^k, m odd
  if (k > 20 || m > 999999999999999ull / kPow5[k] || std::fabs(value) < 1e-6) return false;
  char digits[20];
  int n = static_cast<int>(std::to_chars(digits, digits + sizeof digits, m * kPow5[k]).ptr - digits);
  // m * 5^k is odd: its last digit is not 0, so nothing to trim.
  if (n > k) {
    std::memcpy(out, digits, static_cast<std::size_t>(n - k));
    out += n - k;
    *out++ = '.';
    std::memcpy(out, digits + n - k, static_cast<std::size_t>(k));
    out += k;
  } else {
    *out++ = '0';
    *out++ = '.';
    for (int i = n; i < k; ++i) *out++ = '0';
    std::memcpy(out, digits, static_cast<std::size_t>(n));
    out += n;
  }
  w = out;
  return true;
}

}  // namespace

char* PutDouble(char* w, double value) {
  if (value == 0) {
    if (std::signbit(value)) *w++ = '-';
    *w++ = '0';
    return w;
  }
  if (PutExactShort(w, value)) return w;
  // The shortest round-trip digits come from to_chars in exponent form; the
  // layout is ours, since to_chars' plain form prints every digit of a large
  // integer where the shortest float form pads the shortest digits with zeros.
  char sci[32];
  const char* sci_end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* s = sci;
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
    w = std::to_chars(w, w + 3, exp < 0 ? -exp : exp).ptr;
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
  return w;
}

void AppendDouble(std::string* out, double value) {
  std::size_t old = out->size();
  out->resize_and_overwrite(old + kMaxDoubleText, [&](char* buf, std::size_t) {
    return static_cast<std::size_t>(PutDouble(buf + old, value) - buf);
  });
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
