#include "internal/budget/health_json.h"

#include "internal/json/writer.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::budget {
namespace {

using json::Omit;

void WriteTime(json::Writer& w, std::string_view key, WallTime t) {
  w.StringField(key, textfmt::FormatRFC3339Nano(t));
}

void WriteCounts(json::Writer& w, std::string_view key, const Counts& c) {
  w.Key(key);
  w.BeginObject();
  w.UintField("rows", c.rows);
  w.UintField("bytes", c.bytes);
  w.EndObject();
}

// The three windows every per-class use carries, in their order on the wire.
void WriteWindows(json::Writer& w, const Counts& since_boot, const Counts& day, const Counts& hour) {
  WriteCounts(w, "since_boot", since_boot);
  WriteCounts(w, "day", day);
  WriteCounts(w, "hour", hour);
}

void WriteStrings(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.Key(key);
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

void WriteLevel(json::Writer& w, std::string_view key, const BucketLevel& b) {
  w.Key(key);
  w.BeginObject();
  w.DoubleField("rows", b.rows);
  w.DoubleField("rows_capacity", b.rows_capacity);
  w.DoubleField("bytes", b.bytes);
  w.DoubleField("bytes_capacity", b.bytes_capacity);
  w.EndObject();
}

}  // namespace

Result<std::string> EncodeHealth(const Health& h) {
  json::Writer w;
  w.BeginObject();
  w.StringField("mode", h.mode);
  w.StringField("state", h.state);
  WriteTime(w, "state_since", h.state_since);
  WriteStrings(w, "shedding_classes", h.shedding_classes);
  w.IntField("allowance_rows", h.allowance_rows);
  w.IntField("allowance_bytes", h.allowance_bytes);
  WriteStrings(w, "budgeted_classes", h.budgeted_classes);
  w.BoolField("resets_continuous", h.resets_continuous);
  w.Key("buckets");
  w.BeginObject();
  WriteLevel(w, "daily", h.buckets.daily);
  WriteLevel(w, "hourly", h.buckets.hourly);
  w.EndObject();
  w.Key("used_by_class");
  w.BeginObject();
  for (const auto& [cls, u] : h.used_by_class) {
    w.Key(cls);
    w.BeginObject();
    WriteWindows(w, u.since_boot, u.day, u.hour);
    w.EndObject();
  }
  w.EndObject();
  w.UintField("rows_metered_total", h.rows_metered_total);
  w.IntField("forwarder_enqueued_total", h.forwarder_enqueued_total);
  w.Key("would_shed_by_class_step");
  w.BeginObject();
  for (const auto& [cls, u] : h.would_shed_by_class_step) {
    w.Key(cls);
    w.BeginObject();
    w.StringField("step", u.step);
    WriteWindows(w, u.since_boot, u.day, u.hour);
    w.Key("day_by_reason");
    w.BeginObject();
    for (const auto& [reason, c] : u.day_by_reason) WriteCounts(w, reason, c);
    w.EndObject();
    w.EndObject();
  }
  w.EndObject();
  w.Key("refused_by");
  w.BeginObject();
  for (const auto& [bucket, n] : h.refused_by) w.UintField(bucket, n);
  w.EndObject();
  if (h.last_shed_at) WriteTime(w, "last_shed_at", *h.last_shed_at);
  w.Key("by_rule");
  w.BeginArray();
  for (const RuleUse& r : h.by_rule) {
    w.BeginObject();
    w.StringField("rule", r.rule);
    w.StringField("class", r.cls);
    w.BoolField("approximated", r.approximated);
    WriteCounts(w, "since_boot", r.since_boot);
    w.EndObject();
  }
  w.EndArray();
  w.Key("unclassified");
  w.BeginObject();
  w.UintField("rows", h.unclassified.rows);
  w.Key("action_types");
  w.BeginObject();
  for (const auto& [key, n] : h.unclassified.action_types) w.UintField(key, n);
  w.EndObject();
  w.UintField("other", h.unclassified.other);
  w.EndObject();
  w.Key("size_fallback");
  w.BeginObject();
  w.UintField("events", h.size_fallback.events);
  w.IntField("bytes_each", h.size_fallback.bytes_each);
  w.EndObject();
  w.IntField("day_index", h.day_index);
  w.IntField("hour_index", h.hour_index);
  w.StringField("boot_id", h.boot_id);
  if (h.persisted_at) WriteTime(w, "persisted_at", *h.persisted_at);
  w.Key("persistence");
  w.BeginObject();
  w.StringField("path", h.persistence.path, Omit::kEmpty);
  w.BoolField("enabled", h.persistence.enabled);
  w.UintField("saves", h.persistence.saves);
  w.UintField("errors", h.persistence.errors);
  w.StringField("last_error", h.persistence.last_error, Omit::kEmpty);
  if (h.persistence.last_error_at) WriteTime(w, "last_error_at", *h.persistence.last_error_at);
  w.EndObject();
  if (h.reset) {
    w.Key("reset");
    w.BeginObject();
    w.StringField("reason", h.reset->reason);
    WriteTime(w, "at", h.reset->at);
    w.StringField("detail", h.reset->detail, Omit::kEmpty);
    w.EndObject();
  }
  if (h.restored) {
    w.Key("restored");
    w.BeginObject();
    w.StringField("from_boot_id", h.restored->from_boot_id);
    WriteTime(w, "persisted_at", h.restored->persisted_at);
    w.DoubleField("age_seconds", h.restored->age_seconds);
    w.BoolField("day_restored", h.restored->day_restored);
    w.EndObject();
  }
  WriteStrings(w, "not_computed", h.not_computed);
  w.EndObject();
  return w.Finish();
}

Result<std::string> EncodeHeartbeat(const HeartbeatBlock& hb) {
  json::Writer w;
  w.BeginObject();
  w.StringField("mode", hb.mode);
  w.StringField("state", hb.state);
  w.IntField("allowance_rows", hb.allowance_rows);
  w.IntField("allowance_bytes", hb.allowance_bytes);
  w.Key("fill");
  w.BeginObject();
  w.DoubleField("daily_rows", hb.fill.daily_rows);
  w.DoubleField("daily_bytes", hb.fill.daily_bytes);
  w.DoubleField("hourly_rows", hb.fill.hourly_rows);
  w.DoubleField("hourly_bytes", hb.fill.hourly_bytes);
  w.EndObject();
  w.IntField("day_index", hb.day_index);
  w.StringField("boot_id", hb.boot_id);
  w.StringField("reset_reason", hb.reset_reason);
  w.Key("day");
  w.BeginObject();
  for (const auto& [cls, d] : hb.day) {
    w.Key(cls);
    w.BeginObject();
    w.UintField("rows", d.rows);
    w.UintField("bytes", d.bytes);
    w.UintField("would_shed_rows", d.would_shed_rows);
    w.UintField("would_shed_bytes", d.would_shed_bytes);
    w.EndObject();
  }
  w.EndObject();
  w.UintField("size_fallbacks", hb.size_fallbacks);
  w.EndObject();
  return w.Finish();
}

}  // namespace tovra::budget
