#include "internal/llmparse/wire.h"

#include <algorithm>
#include <vector>

#include "internal/json/number.h"
#include "internal/json/writer.h"

namespace tovra::llmparse::wire {

Result<json::Document> ParseBody(std::string_view body) {
  json::ParseOptions opts;
  opts.max_depth = kMaxDepth;
  return json::Parse(body, opts);
}

std::optional<json::Value> Member(const json::Value& obj, std::string_view name) {
  if (!obj.IsObject()) return std::nullopt;
  std::optional<json::Value> v = obj.Find(name);
  if (!v || v->IsNull()) return std::nullopt;
  return v;
}

bool Str(const json::Value& obj, std::string_view name, std::string* out) {
  std::optional<json::Value> v = Member(obj, name);
  if (!v) return true;
  if (!v->IsString()) return false;
  out->assign(v->String());
  return true;
}

bool Obj(const json::Value& obj, std::string_view name, std::optional<json::Value>* out) {
  *out = Member(obj, name);
  if (!*out) return true;
  return (*out)->IsObject();
}

bool List(const json::Value& obj, std::string_view name, std::optional<json::Value>* out) {
  *out = Member(obj, name);
  if (!*out) return true;
  return (*out)->IsArray();
}

namespace {

// Depth is bounded by the document's own cap (ParseBody).
bool Encode(const json::Value& v, std::string_view drop, json::Writer* w) {
  switch (v.kind()) {
    case json::Kind::kNull:
      w->Null();
      return true;
    case json::Kind::kBool:
      w->Bool(v.Bool());
      return true;
    case json::Kind::kString:
      w->String(v.String());
      return true;
    case json::Kind::kNumber: {
      Result<double> d = v.Double();
      if (!d) return false;
      w->Double(*d);
      return true;
    }
    case json::Kind::kArray:
      w->BeginArray();
      for (json::Value e : v.Elements()) {
        if (!Encode(e, drop, w)) return false;
      }
      w->EndArray();
      return true;
    case json::Kind::kObject: {
      std::vector<json::Member> members;
      members.reserve(v.size());
      for (json::Member m : v.Members()) {
        if (!drop.empty() && m.key == drop) continue;
        members.push_back(m);
      }
      std::stable_sort(members.begin(), members.end(),
                       [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
      w->BeginObject();
      for (std::size_t i = 0; i < members.size(); ++i) {
        // A map keeps the last of duplicate keys.
        if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
        w->Key(members[i].key);
        if (!Encode(members[i].value, drop, w)) return false;
      }
      w->EndObject();
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> Reencode(const json::Value& v, std::string_view drop_key) {
  json::Writer w;
  if (!Encode(v, drop_key, &w)) return std::nullopt;
  Result<std::string> text = w.Finish();
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::string Quote(std::string_view text) {
  json::Writer w;
  w.String(text);
  Result<std::string> out = w.Finish();
  return out ? std::move(*out) : std::string("\"\"");
}

}  // namespace tovra::llmparse::wire
