#include "internal/hooklistener/ledger.h"

#include "internal/json/writer.h"

namespace tovra::hooklistener {

Result<std::string> MarshalHookSocketStats(const HookSocketStats& s) {
  json::Writer w;
  w.BeginObject();
  w.Key("listening");
  w.Bool(s.listening);
  w.UintField("accepted", s.accepted);
  w.UintField("no_frame", s.no_frame);
  w.UintField("rejected", s.rejected);
  w.UintField("routed", s.routed);
  w.UintField("unaccounted", s.unaccounted);
  w.IntField("in_flight", s.in_flight);
  w.StringField("mode", s.mode);
  w.Key("mode_fallback");
  w.Bool(s.mode_fallback);
  w.IntField("saturated_seconds", s.saturated_seconds);
  w.EndObject();
  return w.Finish();
}

}  // namespace tovra::hooklistener
