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
  // integer where Go pads the shortest digits with zeros.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool negative = sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t epos = sci.find('e');
  std::string digits;
  digits.reserve(20);
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view e = sci.substr(epos + 1);
  bool exp_negative = e[0] == '-';
  std::from_chars(e.data() + 1, e.data() + e.size(), exp);
  if (exp_negative) exp = -exp;

  if (negative) out->push_back('-');
  double a = std::fabs(value);
  const int n = static_cast<int>(digits.size());
  if (a < 1e-6 || a >= 1e21) {
    out->push_back(digits[0]);
    if (n > 1) {
      out->push_back('.');
      out->append(digits, 1);
    }
    out->push_back('e');
    out->push_back(exp < 0 ? '-' : '+');
    out->append(std::to_string(exp < 0 ? -exp : exp));
    return;
  }
  if (exp >= n - 1) {
    out->append(digits);
    out->append(static_cast<std::size_t>(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    out->append(digits, 0, static_cast<std::size_t>(exp + 1));
    out->push_back('.');
    out->append(digits, static_cast<std::size_t>(exp + 1));
  } else {
    out->append("0.");
    out->append(static_cast<std::size_t>(-exp - 1), '0');
    out->append(digits);
  }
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
