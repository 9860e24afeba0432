#include "internal/cloud/ingest_clock.h"

#include <ctime>
#include <string>

#include <fmt/format.h>

#include "internal/textfmt/duration.h"
#include "internal/textfmt/quote.h"

namespace tovra::cloud {
namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char* kLongDays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

struct Cursor {
  std::string_view s;
  bool ok = true;
  void Lit(std::string_view lit) {
    if (ok && s.starts_with(lit)) {
      s.remove_prefix(lit.size());
    } else {
      ok = false;
    }
  }
  int Digits(std::size_t n) {
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!ok || s.empty() || s.front() < '0' || s.front() > '9') {
        ok = false;
        return 0;
      }
      v = v * 10 + (s.front() - '0');
      s.remove_prefix(1);
    }
    return v;
  }
  template <std::size_t N>
  int OneOf(const char* const (&words)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
      std::string_view w = words[i];
      if (ok && s.starts_with(w)) {
        s.remove_prefix(w.size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return 0;
  }
  // "02<sep>Jan<sep>" after the weekday and its ", ".
  void DayMonth(std::string_view sep, int& day, int& mon) {
    Lit(", ");
    day = Digits(2);
    Lit(sep);
    mon = OneOf(kMonths);
    Lit(sep);
  }
  // "15:04:05".
  void Clock(int& h, int& m, int& sec) {
    h = Digits(2);
    Lit(":");
    m = Digits(2);
    Lit(":");
    sec = Digits(2);
  }
};

Result<std::chrono::system_clock::time_point> Make(int year, int month, int day, int h, int m, int sec,
                                                   std::string_view text, std::string_view layout) {
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day < 1 || day > kMonthDays[month] || h > 23 || m > 59 || sec > 59) {
    return Fail(Errorf("parsing time {}: day out of range", textfmt::QuoteText(text)));
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  const time_t t = timegm(&tm);
  if (tm.tm_mday != day) {
    return Fail(Errorf("parsing time {} as {}: day out of range", textfmt::QuoteText(text), textfmt::QuoteText(layout)));
  }
  return std::chrono::system_clock::from_time_t(t);
}

Error LayoutError(std::string_view text, std::string_view layout) {
  return Errorf("parsing time {} as {}: cannot parse", textfmt::QuoteText(text), textfmt::QuoteText(layout));
}

// "Mon, 02 Jan 2006 15:04:05 GMT"
Result<std::chrono::system_clock::time_point> IMF(std::string_view text) {
  static constexpr std::string_view kLayout = "Mon, 02 Jan 2006 15:04:05 GMT";
  Cursor c{text};
  c.OneOf(kDays);
  int day = 0, mon = 0, h = 0, m = 0, s = 0;
  c.DayMonth(" ", day, mon);
  int year = c.Digits(4);
  c.Lit(" ");
  c.Clock(h, m, s);
  c.Lit(" GMT");
  if (!c.ok || !c.s.empty()) return Fail(LayoutError(text, kLayout));
  return Make(year, mon, day, h, m, s, text, kLayout);
}

// "Monday, 02-Jan-06 15:04:05 MST"
Result<std::chrono::system_clock::time_point> RFC850(std::string_view text) {
  static constexpr std::string_view kLayout = "Monday, 02-Jan-06 15:04:05 MST";
  Cursor c{text};
  c.OneOf(kLongDays);
  int day = 0, mon = 0, h = 0, m = 0, s = 0;
  c.DayMonth("-", day, mon);
  int yy = c.Digits(2);
  c.Lit(" ");
  c.Clock(h, m, s);
  c.Lit(" ");
  // A zone name: upper-case letters (only GMT/UTC mean UTC here).
  std::size_t n = 0;
  while (n < c.s.size() && c.s[n] >= 'A' && c.s[n] <= 'Z') ++n;
  if (n < 3) c.ok = false;
  c.s.remove_prefix(n);
  if (!c.ok || !c.s.empty()) return Fail(LayoutError(text, kLayout));
  return Make(yy >= 69 ? 1900 + yy : 2000 + yy, mon, day, h, m, s, text, kLayout);
}

// "Mon Jan _2 15:04:05 2006"
Result<std::chrono::system_clock::time_point> ANSIC(std::string_view text) {
  static constexpr std::string_view kLayout = "Mon Jan _2 15:04:05 2006";
  Cursor c{text};
  c.OneOf(kDays);
  c.Lit(" ");
  int mon = c.OneOf(kMonths);
  c.Lit(" ");
  int day = 0;
  if (c.ok && c.s.starts_with(' ')) {
    c.s.remove_prefix(1);
    day = c.Digits(1);
  } else {
    day = c.Digits(1);
    if (c.ok && !c.s.empty() && c.s.front() >= '0' && c.s.front() <= '9') day = day * 10 + c.Digits(1);
  }
  c.Lit(" ");
  int h = 0, m = 0, s = 0;
  c.Clock(h, m, s);
  c.Lit(" ");
  int year = c.Digits(4);
  if (!c.ok || !c.s.empty()) return Fail(LayoutError(text, kLayout));
  return Make(year, mon, day, h, m, s, text, kLayout);
}

}  // namespace

Result<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text) {
  if (auto t = IMF(text)) return t;
  if (auto t = RFC850(text)) return t;
  return ANSIC(text);
}

Result<std::chrono::system_clock::time_point> ResponseDate(const outbound::Header& header) {
  const std::string v = header.Get("Date");
  if (v.empty()) return Fail(Error("no Date header on server response"));
  auto t = ParseHTTPDate(v);
  if (!t) return Fail(WrapAs(t.error(), fmt::format("unparseable Date header {}: {}", textfmt::QuoteText(v),
                                                    t.error().Text())));
  return t;
}

IngestNowResult IngestNowAt(const IngestClockReading& reading, std::chrono::system_clock::time_point now,
                            std::chrono::nanoseconds elapsed) {
  IngestNowResult out;
  // Compared unsigned: a negative elapsed time is as unusable as an old one.
  if (static_cast<std::uint64_t>(elapsed.count()) >
      static_cast<std::uint64_t>(std::chrono::nanoseconds(kIngestReadingFresh).count())) {
    out.err = Error(kErrIngestReadingStale);
    return out;
  }
  out.estimate.now = reading.date + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed);
  out.estimate.skew = std::chrono::duration_cast<std::chrono::nanoseconds>(now - out.estimate.now);
  if (out.estimate.skew >= -std::chrono::nanoseconds(kIngestSkewBudget) &&
      out.estimate.skew <= std::chrono::nanoseconds(kIngestSkewBudget)) {
    return out;
  }
  const auto rounded = std::chrono::round<std::chrono::seconds>(out.estimate.skew);
  out.err = Errorf(
      "this host's clock and ingest's disagree by {} (host minus ingest), more than the {} budget: either the host "
      "clock is wrong or the host slept since ingest last answered",
      textfmt::FormatDuration(rounded), textfmt::FormatDuration(kIngestSkewBudget));
  return out;
}

void IngestClock::Observe(const outbound::Header& header, const clock::Time& arrival) {
  auto date = ResponseDate(header);
  if (!date) return;
  std::lock_guard lock(mu_);
  if (reading_ && arrival.mono < reading_->received.mono) return;
  reading_ = IngestClockReading{*date, arrival};
}

std::optional<IngestClockReading> IngestClock::Latest() const {
  std::lock_guard lock(mu_);
  return reading_;
}

}  // namespace tovra::cloud
