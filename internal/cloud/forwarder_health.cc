#include "internal/cloud/forwarder_health.h"

#include "internal/json/writer.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::cloud {
namespace {

constexpr std::string_view kSemantics =
    "every event Forwarder.Enqueue accepted since boot, by confidence_band (none = absent; other = a value outside "
    "KNOWN_SAFE/UNCERTAIN/ANOMALOUS), lane and source (es = source \"es\"). At rest the cells sum to enqueued_total; "
    "a read taken while events are being enqueued can show the cells ahead of the total, never behind. Rows replayed "
    "from a spool at start are not counted again; a build without this counter never counted them.";

std::size_t BandIndex(std::string_view band) {
  if (band.empty()) return 0;
  for (std::size_t i = 1; i < 4; ++i) {
    if (band == BandCounter::kBands[i]) return i;
  }
  return 4;
}

// An unset time reads as the zero time of the health record's readers.
std::string TimeText(HealthTime t) {
  if (t == HealthTime{}) return "0001-01-01T00:00:00Z";
  return textfmt::FormatRFC3339Nano(t);
}

void WriteCounts(json::Writer& w, std::string_view key, const std::map<std::string, std::int64_t>& m) {
  w.Key(key);
  w.BeginObject();
  for (const auto& [k, v] : m) w.IntField(k, v);
  w.EndObject();
}

}  // namespace

std::string_view BandSemantics() { return kSemantics; }

void BandCounter::Add(const TovraEvent& e, bool hot) {
  const std::size_t cell = BandIndex(e.confidence_band) * 4 + (hot ? 0 : 2) + (e.source == "es" ? 0 : 1);
  cells_[cell].fetch_add(1, std::memory_order_relaxed);
}

ConfidenceBandHealth BandCounter::Snapshot() const {
  ConfidenceBandHealth h;
  for (std::size_t b = 0; b < kBands.size(); ++b) {
    auto at = [&](std::size_t i) { return cells_[b * 4 + i].load(std::memory_order_relaxed); };
    h.enqueued[std::string(kBands[b])] = BandLaneCounts{{at(0), at(1)}, {at(2), at(3)}};
  }
  h.semantics = std::string(kSemantics);
  return h;
}

void WriteLaneHealth(json::Writer& w, const LaneHealth& h) {
  w.BeginObject();
  w.IntField("enqueued", h.enqueued);
  w.IntField("pushed", h.pushed);
  w.IntField("push_errors", h.push_errors);
  w.IntField("overflowed", h.overflowed);
  w.IntField("buffer_len", h.buffer_len);
  w.IntField("overflow_file_bytes", h.overflow_bytes);
  w.IntField("overflow_disk_bytes", h.overflow_disk_bytes);
  w.StringField("last_push_ok", TimeText(h.last_push_ok));
  w.StringField("last_push_err", h.last_push_err, json::Omit::kEmpty);
  w.StringField("last_push_err_at", TimeText(h.last_push_err_at));
  w.IntField("overflow_cap_trim_failures", h.overflow_cap_trim_failures);
  w.IntField("in_flight", h.in_flight);
  w.IntField("recovered", h.recovered);
  w.IntField("deduped", h.deduped);
  w.IntField("dropped_total", h.dropped_total);
  WriteCounts(w, "dropped", h.dropped);
  w.EndObject();
}

void WriteConfidenceBand(json::Writer& w, const ConfidenceBandHealth& b) {
  auto source = [&](std::string_view key, const BandSourceCounts& c) {
    w.Key(key);
    w.BeginObject();
    w.IntField("es", c.es);
    w.IntField("other", c.other);
    w.EndObject();
  };
  w.BeginObject();
  w.Key("enqueued");
  w.BeginObject();
  for (const auto& [band, lanes] : b.enqueued) {
    w.Key(band);
    w.BeginObject();
    source("hot", lanes.hot);
    source("bulk", lanes.bulk);
    w.EndObject();
  }
  w.EndObject();
  w.StringField("semantics", b.semantics);
  w.EndObject();
}

Result<std::string> EncodeLaneHealth(const LaneHealth& h) {
  json::Writer w;
  WriteLaneHealth(w, h);
  return w.Finish();
}

}  // namespace tovra::cloud
