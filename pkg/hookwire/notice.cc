#include "pkg/hookwire/notice.h"

#include "internal/json/fields.h"

namespace tovra::hookwire {

void WriteNotice(json::Writer& w, const Notice& n) {
  w.BeginObject();
  w.StringField("lane", n.lane);
  w.StringField("rule", n.rule, json::Omit::kEmpty);
  w.StringField("summary", n.summary);
  w.StringField("detail", n.detail, json::Omit::kEmpty);
  w.IntField("count", n.count, json::Omit::kEmpty);
  w.IntField("at_unix", n.at_unix);
  w.EndObject();
}

Result<std::string> MarshalNotice(const Notice& n) {
  json::Writer w;
  WriteNotice(w, n);
  return w.Finish();
}

Status DecodeNotice(const json::Value& v, Notice* out) {
  json::Fields f("Notice");
  f.String("lane", &out->lane)
      .String("rule", &out->rule)
      .String("summary", &out->summary)
      .String("detail", &out->detail)
      .Int("count", &out->count)
      .Int("at_unix", &out->at_unix);
  return f.Decode(v);
}

}  // namespace tovra::hookwire
