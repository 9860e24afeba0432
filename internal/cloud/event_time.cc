#include "internal/cloud/event_time.h"

#include <array>
#include <limits>

namespace tovra::cloud {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Civil {
  std::int64_t year;
  int month, day, hour, minute, second;
  std::int32_t nanos;
  int zone_minutes;  // signed, truncated toward zero as the offset is written
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
void CivilFromDays(std::int64_t z, std::int64_t* y, int* m, int* d) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2 ? 1 : 0);
}

// The parts of t as written, or false when the encoder refuses it.
bool Split(const EventTime& t, Civil* c) {
  std::int64_t secs = t.unix_seconds;
  std::int64_t carry = FloorDiv(t.nanos, kNanosPerSecond);
  std::int64_t nanos = static_cast<std::int64_t>(t.nanos) - carry * kNanosPerSecond;
  if (__builtin_add_overflow(secs, carry, &secs)) return false;
  std::int64_t local = 0;
  if (__builtin_add_overflow(secs, static_cast<std::int64_t>(t.utc_offset_seconds), &local)) return false;
  // Far outside the writable years; also keeps the date arithmetic in range.
  constexpr std::int64_t kLimit = std::int64_t{400} * 366 * 86400 * 100;
  if (local > kLimit || local < -kLimit) return false;
  const std::int64_t days = FloorDiv(local, 86400);
  const std::int64_t sod = local - days * 86400;
  CivilFromDays(days, &c->year, &c->month, &c->day);
  if (c->year < 0 || c->year > 9999) return false;
  c->hour = static_cast<int>(sod / 3600);
  c->minute = static_cast<int>(sod / 60 % 60);
  c->second = static_cast<int>(sod % 60);
  c->nanos = static_cast<std::int32_t>(nanos);
  c->zone_minutes = t.utc_offset_seconds / 60;
  const int abs_zone = c->zone_minutes < 0 ? -c->zone_minutes : c->zone_minutes;
  if (abs_zone / 60 > 23) return false;
  return true;
}

void Put2(std::string* out, int v) {
  out->push_back(static_cast<char>('0' + v / 10));
  out->push_back(static_cast<char>('0' + v % 10));
}

// Fraction digits after trailing zeros are dropped.
int FractionDigits(std::int32_t nanos) {
  if (nanos == 0) return 0;
  int digits = 9;
  while (nanos % 10 == 0) {
    nanos /= 10;
    --digits;
  }
  return digits;
}

}  // namespace

EventTime EventTime::FromTimePoint(std::chrono::system_clock::time_point t) {
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const std::int64_t secs = FloorDiv(ns, kNanosPerSecond);
  return EventTime{secs, static_cast<std::int32_t>(ns - secs * kNanosPerSecond), 0};
}

EventTime EventTime::Now() { return FromTimePoint(std::chrono::system_clock::now()); }

Status AppendEventTime(std::string* out, const EventTime& t) {
  Civil c{};
  if (!Split(t, &c)) return Fail(Error(kErrTimeOutOfRange));
  const int y = static_cast<int>(c.year);
  Put2(out, y / 100);
  Put2(out, y % 100);
  out->push_back('-');
  Put2(out, c.month);
  out->push_back('-');
  Put2(out, c.day);
  out->push_back('T');
  Put2(out, c.hour);
  out->push_back(':');
  Put2(out, c.minute);
  out->push_back(':');
  Put2(out, c.second);
  if (const int digits = FractionDigits(c.nanos); digits > 0) {
    out->push_back('.');
    std::array<char, 9> buf{};
    std::int32_t n = c.nanos;
    for (int i = 8; i >= 0; --i) {
      buf[static_cast<std::size_t>(i)] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    out->append(buf.data(), static_cast<std::size_t>(digits));
  }
  if (t.utc_offset_seconds == 0) {
    out->push_back('Z');
  } else {
    int zone = c.zone_minutes;
    if (zone < 0) {
      out->push_back('-');
      zone = -zone;
    } else {
      out->push_back('+');
    }
    Put2(out, zone / 60);
    out->push_back(':');
    Put2(out, zone % 60);
  }
  return {};
}

Result<std::string> FormatEventTime(const EventTime& t) {
  std::string s;
  if (auto st = AppendEventTime(&s, t); !st) return Fail(st.error());
  return s;
}

std::size_t EventTimeLength(const EventTime& t) {
  Civil c{};
  if (!Split(t, &c)) return 0;
  const int digits = FractionDigits(c.nanos);
  return 19 + (digits > 0 ? 1 + static_cast<std::size_t>(digits) : 0) + (t.utc_offset_seconds == 0 ? 1 : 6);
}

}  // namespace tovra::cloud
