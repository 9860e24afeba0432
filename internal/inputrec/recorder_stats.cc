#include "internal/inputrec/recorder_stats.h"

namespace tovra::inputrec {

void RecorderStats::WriteJson(json::Writer& w) const {
  using json::Omit;
  w.BeginObject();
  w.StringField("state", state);
  w.StringField("chain_id", chain_id);
  w.StringField("last_error", last_error, Omit::kEmpty);
  w.UintField("enqueued", enqueued);
  w.UintField("written", written);
  w.UintField("dropped", dropped);
  w.UintField("dropped_bytes", dropped_bytes);
  if (!void_reasons.empty()) {
    w.Key("void_reasons");
    w.BeginObject();
    for (const auto& [reason, count] : void_reasons) w.UintField(reason, count);
    w.EndObject();
  }
  w.IntField("segments", segments);
  w.IntField("bytes", bytes);
  w.IntField("trash_pending_bytes", trash_pending_bytes);
  w.IntField("trash_stuck_bytes", trash_stuck_bytes);
  w.BoolField("deleter_stalled", deleter_stalled);
  w.EndObject();
}

std::string RecorderStats::ToJson() const {
  json::Writer w;
  WriteJson(w);
  // Only texts and integers are written, so the writer cannot fail here.
  return w.Finish().value_or(std::string());
}

}  // namespace tovra::inputrec
