#include "pkg/hookwire/wire_json.h"

#include "internal/textfmt/rfc3339.h"

namespace tovra::hookwire::wire {

namespace {
// 0001-01-01T00:00:00Z in seconds since the Unix epoch.
constexpr std::int64_t kZeroTimeUnix = -62135596800;
}  // namespace

void StringList(json::Writer& w, std::string_view key, const std::vector<std::string>& v,
                json::Omit omit) {
  if (omit == json::Omit::kEmpty && v.empty()) return;
  w.Key(key);
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

std::string TimeText(const std::optional<std::chrono::system_clock::time_point>& t) {
  if (!t) return "0001-01-01T00:00:00Z";
  return textfmt::FormatRFC3339Nano(*t);
}

Status DecodeTime(const json::Value& v, const std::string& path,
                  std::optional<std::chrono::system_clock::time_point>* out) {
  (void)path;
  if (v.IsNull()) return {};
  if (!v.IsString()) return Fail("timestamp: input is not a JSON string");
  auto unix = textfmt::ParseRFC3339Unix(v.String());
  if (!unix) return Fail(unix.error());
  if (unix->seconds == kZeroTimeUnix && unix->nanos == 0) {
    out->reset();
    return {};
  }
  auto tp = textfmt::ParseRFC3339(v.String());
  if (!tp) return Fail(tp.error());
  *out = *tp;
  return {};
}

Status Unmarshal(std::string_view body, const std::function<Status(const json::Value&)>& decode) {
  auto doc = json::Parse(body);
  if (!doc) return Fail(doc.error());
  return decode(doc->Root());
}

}  // namespace tovra::hookwire::wire
