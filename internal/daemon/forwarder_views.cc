#include "internal/daemon/forwarder_views.h"

#include "internal/json/writer.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::daemon {
namespace {

void WriteCounts(json::Writer& w, std::string_view key, const std::map<std::string, std::int64_t>& m) {
  w.Key(key);
  w.BeginObject();
  for (const auto& [k, v] : m) w.IntField(k, v);
  w.EndObject();
}

}  // namespace

Result<std::string> ForwarderHealthJSON(std::chrono::system_clock::time_point now, const cloud::HealthSnapshot& s) {
  json::Writer w;
  w.BeginObject();
  w.IntField("enqueued_total", s.enqueued);
  w.IntField("pushed_total", s.pushed);
  w.IntField("push_errors_total", s.push_errors);
  w.IntField("overflowed_total", s.overflowed);
  w.IntField("buffer_len", s.buffer_len);
  w.IntField("overflow_file_bytes", s.overflow_bytes);
  w.IntField("in_flight", s.in_flight);
  w.IntField("recovered_total", s.recovered);
  w.IntField("deduped_total", s.deduped);
  w.IntField("dropped_total", s.dropped_total);
  WriteCounts(w, "dropped", s.dropped);
  w.Key("hot");
  cloud::WriteLaneHealth(w, s.hot);
  w.Key("bulk");
  cloud::WriteLaneHealth(w, s.bulk);
  w.Key("confidence_band");
  cloud::WriteConfidenceBand(w, s.confidence_band);
  WriteCounts(w, "label_values_refused", s.label_values_refused);
  WriteCounts(w, "label_values_unadvertised", s.label_values_unadvertised);
  WriteCounts(w, "label_values_cut_to_basename", s.label_values_cut_to_basename);
  w.Key("label_values_cut_to_basename_by_reason");
  w.BeginObject();
  for (const auto& [key, reasons] : s.label_values_cut_to_basename_by_reason) WriteCounts(w, key, reasons);
  w.EndObject();
  if (s.last_push_ok != cloud::HealthTime{}) {
    w.StringField("last_push_ok", textfmt::FormatRFC3339Nano(s.last_push_ok));
    w.IntField("seconds_since_last_push",
               std::chrono::duration_cast<std::chrono::seconds>(now - s.last_push_ok).count());
  }
  if (!s.last_push_err.empty()) {
    w.StringField("last_push_err", s.last_push_err);
    w.StringField("last_push_err_at", textfmt::FormatRFC3339Nano(s.last_push_err_at));
  }
  w.EndObject();
  return w.Finish();
}

ForwarderCounters ForwarderCountersOf(const cloud::HealthSnapshot& s) {
  return ForwarderCounters{s.enqueued, s.pushed, s.push_errors, s.overflowed, s.dropped_total};
}

}  // namespace tovra::daemon
