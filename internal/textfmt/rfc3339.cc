#include "internal/textfmt/rfc3339.h"

#include <limits>

#include <fmt/format.h>

#include "internal/textfmt/duration.h"

namespace tovra::textfmt {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
  uint32_t nanos;
};

Civil CivilFromTime(system_clock::time_point t) {
  const int64_t ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // civil_from_days
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  return Civil{y, m, d, static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem % 3600 / 60),
               static_cast<unsigned>(rem % 60), static_cast<uint32_t>(frac)};
}

std::string FormatBase(const Civil& c) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned DaysIn(unsigned month, int64_t year) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

bool IsDigitAt(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// One or two digits; two required when fixed.
bool GetNum(std::string_view& s, bool fixed, int& out) {
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

}  // namespace

std::string FormatRFC3339(system_clock::time_point t) { return FormatBase(CivilFromTime(t)) + "Z"; }

std::string FormatRFC3339Nano(system_clock::time_point t) {
  const Civil c = CivilFromTime(t);
  std::string out = FormatBase(c);
  if (c.nanos != 0) {
    std::string frac = fmt::format("{:09}", c.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

std::string FormatRFC3339Fixed(system_clock::time_point t, int digits) {
  if (digits < 0) digits = 0;
  if (digits > 9) digits = 9;
  const Civil c = CivilFromTime(t);
  std::string out = FormatBase(c);
  if (digits > 0) {
    out += '.';
    out += fmt::format("{:09}", c.nanos).substr(0, static_cast<std::size_t>(digits));
  }
  out += 'Z';
  return out;
}

Result<UnixTime> ParseRFC3339Unix(std::string_view value) {
  const std::string quoted = QuoteTimeText(value);
  // The error for a layout element that did not match the rest of the text.
  auto cannot = [&](std::string_view rest, std::string_view elem) {
    return Fail(fmt::format("parsing time {} as {}: cannot parse {} as {}", quoted, QuoteTimeText(kLayout),
                            QuoteTimeText(rest), QuoteTimeText(elem)));
  };
  auto range = [&](std::string_view what) { return Fail(fmt::format("parsing time {}: {} out of range", quoted, what)); };

  std::string_view s = value;
  auto literal = [&](char c) {
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
    return true;
  };

  // Year: exactly four characters, all digits.
  if (s.size() < 4 || !IsDigitAt(s, 0) || !IsDigitAt(s, 1) || !IsDigitAt(s, 2) || !IsDigitAt(s, 3)) {
    return cannot(s, "2006");
  }
  const int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  s.remove_prefix(4);
  if (!literal('-')) return cannot(s, "-");
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::string_view hold = s;
  if (!GetNum(s, true, month)) return cannot(hold, "01");
  if (month <= 0 || month > 12) return range("month");
  if (!literal('-')) return cannot(s, "-");
  hold = s;
  if (!GetNum(s, true, day)) return cannot(hold, "02");
  if (!literal('T')) return cannot(s, "T");
  hold = s;
  // The hour is read with one or two digits.
  if (!GetNum(s, false, hour)) return cannot(hold, "15");
  if (hour >= 24) return range("hour");
  if (!literal(':')) return cannot(s, ":");
  hold = s;
  if (!GetNum(s, true, minute)) return cannot(hold, "04");
  if (minute >= 60) return range("minute");
  if (!literal(':')) return cannot(s, ":");
  hold = s;
  if (!GetNum(s, true, second)) return cannot(hold, "05");
  if (second >= 60) return range("second");

  int64_t nanos = 0;
  if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && IsDigitAt(s, 1)) {
    std::size_t n = 1;
    while (IsDigitAt(s, n)) ++n;
    // Digits past the ninth do not count.
    const std::size_t used = n - 1 > 9 ? 9 : n - 1;
    for (std::size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < used ? s[1 + i] - '0' : 0);
    s.remove_prefix(n);
  }

  int64_t offset = 0;
  hold = s;
  if (!s.empty() && s[0] == 'Z') {
    s.remove_prefix(1);
  } else {
    if (s.size() < 6 || s[3] != ':') return cannot(hold, "Z07:00");
    std::string_view hh = s.substr(1, 2), mm = s.substr(4, 2);
    int oh = 0, om = 0;
    bool ok = GetNum(hh, true, oh);
    if (ok) ok = GetNum(mm, true, om);
    // The ranges are checked before the digits and the sign, and offsets of
    // 24 hours or 60 minutes, which some writers use, are allowed.
    if (om > 60) return range("time zone offset minute");
    if (oh > 24) return range("time zone offset hour");
    if (!ok || (s[0] != '+' && s[0] != '-')) return cannot(hold, "Z07:00");
    offset = (oh * 60 + om) * 60;
    if (s[0] == '-') offset = -offset;
    s.remove_prefix(6);
  }
  if (!s.empty()) return Fail(fmt::format("parsing time {}: extra text: {}", quoted, QuoteTimeText(s)));
  if (day < 1 || static_cast<unsigned>(day) > DaysIn(static_cast<unsigned>(month), year)) return range("day");

  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  UnixTime out;
  out.seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  out.nanos = static_cast<int32_t>(nanos);
  return out;
}

Result<system_clock::time_point> ParseRFC3339(std::string_view s) {
  auto u = ParseRFC3339Unix(s);
  if (!u) return Fail(u.error());
  // int64 nanoseconds span about +-292 years around 1970.
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (u->seconds > kMaxSec || u->seconds < -kMaxSec) {
    return Fail(WrapAs(Error(kErrTimeOutOfRange),
                       fmt::format("parsing time {}: {}", QuoteTimeText(s), kErrTimeOutOfRange.text)));
  }
  const int64_t ns = u->seconds * 1000000000 + u->nanos;
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(nanoseconds(ns)));
}

}  // namespace tovra::textfmt
