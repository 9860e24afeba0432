#include "internal/daemon/json_string_masking.h"

#include "internal/json/document.h"
#include "internal/json/writer.h"

namespace tovra::daemon {

namespace {

// False when the value nests deeper than the walk goes.
bool Write(json::Writer& w, const json::Value& v, int depth,
           const std::function<std::string(std::string_view)>& mask) {
  if (depth > kMaskJSONMaxDepth) return false;
  switch (v.kind()) {
    case json::Kind::kString:
      w.String(mask(v.String()));
      return true;
    case json::Kind::kArray:
      w.BeginArray();
      for (const json::Value e : v.Elements()) {
        if (!Write(w, e, depth + 1, mask)) return false;
      }
      w.EndArray();
      return true;
    case json::Kind::kObject:
      w.BeginObject();
      for (const json::Member& m : v.Members()) {
        w.Key(mask(m.key));
        if (!Write(w, m.value, depth + 1, mask)) return false;
      }
      w.EndObject();
      return true;
    default:
      w.WriteValue(v);
      return true;
  }
}

}  // namespace

std::string MaskJSONStrings(std::string_view text, const std::function<std::string(std::string_view)>& mask) {
  auto doc = json::Parse(text);
  if (!doc) return mask(text);
  json::Writer w;
  if (!Write(w, doc->Root(), 0, mask)) return mask(text);
  auto out = w.Finish();
  if (!out) return mask(text);
  return std::move(*out);
}

}  // namespace tovra::daemon
