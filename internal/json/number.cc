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
  char buf[64];
  double a = std::fabs(value);
  bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, value,
                         exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  if (exp_form && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out->append(buf, n);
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
