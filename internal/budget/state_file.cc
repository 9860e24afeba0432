#include "internal/budget/state_file.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "internal/json/document.h"
#include "internal/json/fields.h"
#include "internal/json/scan.h"
#include "internal/json/writer.h"
#include "internal/safeopen/safeopen.h"
#include "internal/textfmt/duration.h"
#include "internal/textfmt/quote.h"

namespace tovra::budget {
namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t kNanosPerSecond = 1000000000;
constexpr std::array<std::string_view, kClassCount> kClassNames{"C0", "C1", "C2a", "C2b",
                                                               "C3", "C4", "C5", "unclassified"};
constexpr std::array<std::string_view, 3> kBudgetedNames{"C2b", "C3", "C4"};
constexpr std::array<std::string_view, 2> kStepNames{"daily", "hourly"};

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& names, std::string_view s) {
  for (std::string_view n : names) {
    if (n == s) return true;
  }
  return false;
}

// t − u in nanoseconds, saturated at the int64 range.
nanoseconds SubSaturated(const textfmt::UnixTime& t, const textfmt::UnixTime& u) {
  const __int128 d = (static_cast<__int128>(t.seconds) - u.seconds) * kNanosPerSecond + (t.nanos - u.nanos);
  if (d > std::numeric_limits<std::int64_t>::max()) return nanoseconds::max();
  if (d < std::numeric_limits<std::int64_t>::min()) return nanoseconds::min();
  return nanoseconds(static_cast<std::int64_t>(d));
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// RFC 3339 in UTC with whole seconds, for any year.
std::string FormatUnixRFC3339(const textfmt::UnixTime& t) {
  const std::int64_t days = FloorDiv(t.seconds, 86400);
  const std::int64_t secs = t.seconds - days * 86400;
  // Civil date from days since 1970-01-01.
  const std::int64_t z = days + 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", y, m, d, secs / 3600, secs / 60 % 60,
                     secs % 60);
}

std::string PlusV(const Counts& c) { return fmt::format("{{Rows:{} Bytes:{}}}", c.rows, c.bytes); }

std::string CheckCounts(const Counts& c, const std::string& what) {
  if (c.rows > kStateCountBound || c.bytes > kStateCountBound) return what + " count past the bound";
  if (c.bytes < c.rows) return what + " fewer bytes than rows";
  return {};
}

// --- encoding ---------------------------------------------------------------

Status WriteTime(json::Writer& w, const textfmt::UnixTime& t) {
  if (IsZeroTime(t)) {
    w.String("0001-01-01T00:00:00Z");
    return {};
  }
  auto wall = FromUnix(t);
  if (!wall) return Fail(Error("budget meter: time outside the representable range"));
  w.String(textfmt::FormatRFC3339Nano(*wall));
  return {};
}

void WriteCounts(json::Writer& w, const Counts& c) {
  w.BeginObject();
  w.UintField("rows", c.rows);
  w.UintField("bytes", c.bytes);
  w.EndObject();
}

void WriteWindow(json::Writer& w, const StateWindow& win) {
  w.BeginObject();
  w.Key("used");
  w.BeginObject();
  for (const auto& [cls, c] : win.used) {
    w.Key(cls);
    WriteCounts(w, c);
  }
  w.EndObject();
  w.Key("would_shed");
  w.BeginObject();
  for (const auto& [cls, steps] : win.shed) {
    w.Key(cls);
    w.BeginObject();
    for (const auto& [step, c] : steps) {
      w.Key(step);
      WriteCounts(w, c);
    }
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
}

// --- decoding ---------------------------------------------------------------

json::Fields::Setter TimeSetter(textfmt::UnixTime* out) {
  return [out](const json::Value& v, const std::string& path) -> Status {
    if (v.IsNull()) return {};
    if (!v.IsString()) return Fail(json::MismatchError(v, path, "timestamp"));
    auto t = textfmt::ParseRFC3339Unix(v.String());
    if (!t) return Fail(t.error());
    *out = *t;
    return {};
  };
}

Status DecodeCounts(const json::Value& v, const std::string& path, Counts* out) {
  json::Fields f("Counts");
  f.Int("rows", &out->rows).Int("bytes", &out->bytes).DisallowUnknown();
  return f.DecodeAt(v, path);
}

Status DecodeCountsMap(const json::Value& v, const std::string& path, std::map<std::string, Counts>* out) {
  if (v.IsNull()) {
    out->clear();
    return {};
  }
  if (!v.IsObject()) return Fail(json::MismatchError(v, path, "map of budget counts"));
  for (const json::Member& m : v.Members()) {
    Counts c = (*out)[std::string(m.key)];
    if (auto st = DecodeCounts(m.value, path, &c); !st) return st;
    (*out)[std::string(m.key)] = c;
  }
  return {};
}

json::Fields::Setter WindowSetter(StateWindow* out) {
  return [out](const json::Value& v, const std::string& path) -> Status {
    json::Fields f("stateWindow");
    f.Custom("used",
             [out](const json::Value& u, const std::string& p) { return DecodeCountsMap(u, p, &out->used); })
        .Custom("would_shed",
                [out](const json::Value& s, const std::string& p) -> Status {
                  if (s.IsNull()) {
                    out->shed.clear();
                    return {};
                  }
                  if (!s.IsObject()) return Fail(json::MismatchError(s, p, "map of maps of budget counts"));
                  for (const json::Member& m : s.Members()) {
                    auto& steps = out->shed[std::string(m.key)];
                    if (auto st = DecodeCountsMap(m.value, p, &steps); !st) return st;
                  }
                  return {};
                })
        .DisallowUnknown();
    return f.DecodeAt(v, path);
  };
}

// The end of the first JSON value of text (after leading white space), or
// npos when it does not end; the value itself is not validated here.
std::size_t FirstValueEnd(std::string_view text) {
  std::size_t i = json::scan::SkipSpace(text, 0);
  if (i >= text.size()) return std::string_view::npos;
  const char first = text[i];
  if (first != '{' && first != '[' && first != '"') {
    while (i < text.size() && !json::scan::IsSpace(static_cast<unsigned char>(text[i])) && text[i] != '{' &&
           text[i] != '[' && text[i] != '"') {
      ++i;
    }
    return i;
  }
  std::size_t depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i + 1;  // unbalanced: let the parser report it
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

bool IsZeroTime(const textfmt::UnixTime& t) { return t.seconds == kZeroTime.seconds && t.nanos == 0; }

textfmt::UnixTime ToUnix(WallTime t) {
  const std::int64_t ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  const std::int64_t s = FloorDiv(ns, kNanosPerSecond);
  return {s, static_cast<std::int32_t>(ns - s * kNanosPerSecond)};
}

std::optional<WallTime> FromUnix(const textfmt::UnixTime& t) {
  const __int128 ns = static_cast<__int128>(t.seconds) * kNanosPerSecond + t.nanos;
  if (ns > std::numeric_limits<std::int64_t>::max() || ns < std::numeric_limits<std::int64_t>::min()) {
    return std::nullopt;
  }
  return WallTime(std::chrono::duration_cast<WallTime::duration>(nanoseconds(static_cast<std::int64_t>(ns))));
}

std::string FormatFloatV(double v) {
  std::array<char, 64> buf{};
  auto sci = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string_view s(buf.data(), static_cast<std::size_t>(sci.ptr - buf.data()));
  const std::size_t e = s.find('e');
  int exp = 0;
  if (e != std::string_view::npos) {
    std::string_view es = s.substr(e + 1);
    if (!es.empty() && es.front() == '+') es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp);
  }
  if (v == 0 || (exp >= -4 && exp < 6)) {
    auto fixed = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
    return std::string(buf.data(), fixed.ptr);
  }
  return std::string(s);
}

Result<std::string> EncodeStateFile(const StateFile& f) {
  json::Writer w;
  w.BeginObject();
  w.IntField("schema", f.schema);
  w.StringField("boot_id", f.boot_id);
  w.Key("persisted_at");
  if (auto st = WriteTime(w, f.persisted_at); !st) return Fail(st.error());
  w.IntField("allowance_rows", f.allowance_rows);
  w.IntField("allowance_bytes", f.allowance_bytes);
  w.Key("levels");
  w.BeginObject();
  w.DoubleField("daily_rows", f.levels.daily_rows);
  w.DoubleField("daily_bytes", f.levels.daily_bytes);
  w.DoubleField("hourly_rows", f.levels.hourly_rows);
  w.DoubleField("hourly_bytes", f.levels.hourly_bytes);
  w.EndObject();
  w.IntField("day_index", f.day_index);
  w.Key("day");
  WriteWindow(w, f.day);
  w.IntField("hour_index", f.hour_index);
  w.Key("hour");
  WriteWindow(w, f.hour);
  w.Key("last_shed_at");
  if (auto st = WriteTime(w, f.last_shed_at); !st) return Fail(st.error());
  w.BoolField("bursting", f.bursting);
  w.EndObject();
  return w.Finish();
}

StateVerdict DecodeStateFile(std::string_view text, StateFile* out) {
  const std::size_t end = FirstValueEnd(text);
  auto doc = json::Parse(end == std::string_view::npos ? text : text.substr(0, end));
  if (!doc) return {"corrupt", doc.error().Text()};
  StateFile f;
  json::Fields levels("stateLevels");
  levels.Double("daily_rows", &f.levels.daily_rows)
      .Double("daily_bytes", &f.levels.daily_bytes)
      .Double("hourly_rows", &f.levels.hourly_rows)
      .Double("hourly_bytes", &f.levels.hourly_bytes)
      .DisallowUnknown();
  json::Fields top("stateFile");
  top.Int("schema", &f.schema)
      .String("boot_id", &f.boot_id)
      .Custom("persisted_at", TimeSetter(&f.persisted_at))
      .Int("allowance_rows", &f.allowance_rows)
      .Int("allowance_bytes", &f.allowance_bytes)
      .Object("levels", &levels)
      .Int("day_index", &f.day_index)
      .Custom("day", WindowSetter(&f.day))
      .Int("hour_index", &f.hour_index)
      .Custom("hour", WindowSetter(&f.hour))
      .Custom("last_shed_at", TimeSetter(&f.last_shed_at))
      .Bool("bursting", &f.bursting)
      .DisallowUnknown();
  if (auto st = top.Decode(doc->Root()); !st) return {"corrupt", st.error().Text()};
  if (json::scan::SkipSpace(text, end) != text.size()) return {"corrupt", "data after the state object"};
  *out = std::move(f);
  return {};
}

StateVerdict ReadStateFile(std::string_view path, StateFile* out) {
  auto bytes = safeopen::ReadFileNoFollow(path, kStateReadCap);
  if (!bytes) {
    if (IsNotExist(bytes.error())) return {"missing", ""};
    if (Is(bytes.error(), safeopen::kErrLeafLink)) return {"refused_symlink", bytes.error().Text()};
    return {"unreadable", bytes.error().Text()};
  }
  return DecodeStateFile(*bytes, out);
}

std::string CheckLevels(const StateLevels& l, Allowance a) {
  const double daily_rows = static_cast<double>(a.rows);
  const double daily_bytes = static_cast<double>(a.bytes);
  const std::array<std::pair<std::string_view, std::pair<double, double>>, 4> levels{{
      {"daily_rows", {l.daily_rows, daily_rows}},
      {"daily_bytes", {l.daily_bytes, daily_bytes}},
      {"hourly_rows", {l.hourly_rows, daily_rows * 0.25}},
      {"hourly_bytes", {l.hourly_bytes, daily_bytes * 0.25}},
  }};
  for (const auto& [name, vc] : levels) {
    const auto [v, cap] = vc;
    if (!(v >= 0 && v <= cap)) {
      return fmt::format("level {} = {} outside [0, {}]", name, FormatFloatV(v), FormatFloatV(cap));
    }
  }
  return {};
}

std::string CheckWindow(const StateWindow& w) {
  for (const auto& [cls, c] : w.used) {
    if (!OneOf(kClassNames, cls)) return fmt::format("unknown class {}", textfmt::QuoteText(cls));
    if (std::string p = CheckCounts(c, cls); !p.empty()) return p;
  }
  for (const auto& [cls, steps] : w.shed) {
    if (!OneOf(kBudgetedNames, cls)) {
      return fmt::format("would_shed for {}, which is not a budgeted class", textfmt::QuoteText(cls));
    }
    Counts sum;
    for (const auto& [step, c] : steps) {
      if (!OneOf(kStepNames, step)) return fmt::format("unknown shed reason {}", textfmt::QuoteText(step));
      if (std::string p = CheckCounts(c, cls + " " + step); !p.empty()) return p;
      sum.rows += c.rows;
      sum.bytes += c.bytes;
    }
    Counts used;
    if (auto it = w.used.find(cls); it != w.used.end()) used = it->second;
    if (sum.rows > used.rows || sum.bytes > used.bytes) {
      return fmt::format("{} would_shed {} exceeds used {}", cls, PlusV(sum), PlusV(used));
    }
  }
  return {};
}

StateVerdict Validate(const StateFile& f, WallTime now, Allowance a) {
  if (f.schema != kStateSchema) return {"corrupt", fmt::format("schema {}, want {}", f.schema, kStateSchema)};
  bool boot_ok = !f.boot_id.empty() && f.boot_id.size() <= 64;
  for (char c : f.boot_id) boot_ok = boot_ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-');
  if (!boot_ok) return {"corrupt", "boot_id is not 1-64 lower-case hex digits and dashes"};
  if (IsZeroTime(f.persisted_at)) return {"corrupt", "no persisted_at"};

  using std::chrono::hours;
  using std::chrono::seconds;
  const nanoseconds age = SubSaturated(ToUnix(now), f.persisted_at);
  if (age < -seconds(120)) {
    const nanoseconds lead = age == nanoseconds::min() ? nanoseconds::max() : -age;
    return {"future", fmt::format("persisted_at {} is {} ahead of the clock", FormatUnixRFC3339(f.persisted_at),
                                  textfmt::FormatDuration(lead))};
  }
  if (age > hours(1)) {
    // Rounded to whole seconds: halves away from zero, saturating.
    const std::int64_t n = age.count();
    std::int64_t rounded = n - n % kNanosPerSecond;
    if (n % kNanosPerSecond >= kNanosPerSecond / 2) {
      rounded = rounded > std::numeric_limits<std::int64_t>::max() - kNanosPerSecond
                    ? std::numeric_limits<std::int64_t>::max()
                    : rounded + kNanosPerSecond;
    }
    return {"stale", fmt::format("persisted {} ago, limit {}", textfmt::FormatDuration(nanoseconds(rounded)),
                                 textfmt::FormatDuration(hours(1)))};
  }
  if (f.allowance_rows != a.rows || f.allowance_bytes != a.bytes) {
    return {"allowance_changed", fmt::format("file allowance {} rows / {} bytes, now {} / {}", f.allowance_rows,
                                             f.allowance_bytes, a.rows, a.bytes)};
  }
  if (f.day_index != FloorDiv(f.persisted_at.seconds, 86400) ||
      f.hour_index != FloorDiv(f.persisted_at.seconds, 3600)) {
    return {"corrupt", "day_index or hour_index does not match persisted_at"};
  }
  if (std::string p = CheckLevels(f.levels, a); !p.empty()) return {"corrupt", p};
  if (!IsZeroTime(f.last_shed_at) && SubSaturated(f.last_shed_at, f.persisted_at) > seconds(120)) {
    return {"corrupt", "last_shed_at is after persisted_at"};
  }
  if (std::string p = CheckWindow(f.day); !p.empty()) return {"corrupt", "day: " + p};
  if (std::string p = CheckWindow(f.hour); !p.empty()) return {"corrupt", "hour: " + p};
  return {};
}

}  // namespace tovra::budget
