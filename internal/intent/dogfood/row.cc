#include "internal/intent/dogfood/row.h"

#include "internal/json/document.h"
#include "internal/json/writer.h"

namespace tovra::dogfood {
namespace {

void StringArray(json::Writer& w, std::string_view key, const std::vector<std::string>& v) {
  w.Key(key);
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

std::string Str(const json::Value& obj, std::string_view key) {
  auto v = obj.Find(key);
  return v && v->IsString() ? std::string(v->String()) : std::string();
}

}  // namespace

AXR FromRecord(const axr::Record& r) {
  return AXR{r.Capability(), r.Sensitivity(), r.ResourceRoot(), r.ResourceShape(), r.Tool(), r.Flags()};
}

Result<std::string> EncodeRow(const Record& r) {
  json::Writer w;
  w.BeginObject();
  w.StringField("session_id", r.session_id);
  w.IntField("turn", r.turn);
  w.StringField("user_prompt", r.user_prompt, json::Omit::kEmpty);
  w.StringField("agent_prompt", r.agent_prompt);
  w.Key("action_profile");
  w.BeginArray();
  for (const auto& a : r.action_profile) {
    w.BeginObject();
    w.StringField("capability", a.capability);
    w.StringField("sensitivity", a.sensitivity);
    w.StringField("resource_root", a.resource_root);
    StringArray(w, "resource_shape", a.resource_shape);
    w.StringField("tool", a.tool);
    StringArray(w, "flags", a.flags);
    w.EndObject();
  }
  w.EndArray();
  w.StringField("ts", r.ts);
  w.EndObject();
  return w.Finish();
}

Result<Record> DecodeRow(std::string_view line) {
  auto doc = json::Parse(line);
  if (!doc) return std::unexpected(doc.error());
  const json::Value root = doc->Root();
  if (!root.IsObject()) return std::unexpected(Error("dogfood: row is not an object"));
  Record r;
  r.session_id = Str(root, "session_id");
  if (auto t = root.Find("turn"); t && t->IsNumber()) {
    auto n = t->Int64();
    if (!n) return std::unexpected(n.error());
    r.turn = static_cast<int>(*n);
  } else if (t && !t->IsNull()) {
    return std::unexpected(Error("dogfood: turn is not a number"));
  }
  r.user_prompt = Str(root, "user_prompt");
  r.agent_prompt = Str(root, "agent_prompt");
  r.ts = Str(root, "ts");
  return r;
}

}  // namespace tovra::dogfood
