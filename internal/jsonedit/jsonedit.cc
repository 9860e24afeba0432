#include "internal/jsonedit/jsonedit.h"

#include "internal/json/document.h"
#include "internal/json/writer.h"
#include "internal/utf8bom/utf8bom.h"

namespace tovra::jsonedit {
namespace {

JNode FromValue(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull:
      return JNode{};
    case json::Kind::kBool:
      return JNode(v.Bool());
    case json::Kind::kNumber:
      return JNode(JNumber{std::string(v.NumberText())});
    case json::Kind::kString:
      return JNode(std::string(v.String()));
    case json::Kind::kArray: {
      JArray out;
      out.reserve(v.size());
      for (const json::Value& e : v.Elements()) out.push_back(FromValue(e));
      return JNode(std::move(out));
    }
    case json::Kind::kObject: {
      JObject out;
      for (const json::Member& m : v.Members()) out.insert_or_assign(std::string(m.key), FromValue(m.value));
      return JNode(std::move(out));
    }
  }
  return JNode{};
}

void Write(json::Writer& w, const JNode& n) {
  struct Visitor {
    json::Writer& w;
    void operator()(std::monostate) const { w.Null(); }
    void operator()(bool b) const { w.Bool(b); }
    void operator()(const JNumber& num) const { w.Number(num.literal); }
    void operator()(const std::string& s) const { w.String(s); }
    void operator()(const JArray& a) const {
      w.BeginArray();
      for (const JNode& e : a) Write(w, e);
      w.EndArray();
    }
    void operator()(const JObject& o) const {
      w.BeginObject();
      for (const auto& [key, value] : o) {
        w.Key(key);
        Write(w, value);
      }
      w.EndObject();
    }
  };
  std::visit(Visitor{w}, n.v);
}

}  // namespace

Result<JNode> ParseSettingsValue(std::string_view bytes) {
  auto text = utf8bom::Decode(bytes);
  if (!text) return Fail(text.error());
  auto doc = json::Parse(*text);
  if (!doc) return Fail(doc.error());
  return FromValue(doc->Root());
}

Result<JObject> ParseSettingsObject(std::string_view bytes) {
  auto node = ParseSettingsValue(bytes);
  if (!node) return Fail(node.error());
  if (node->IsNull()) return JObject{};
  if (JObject* obj = node->Object()) return std::move(*obj);
  return Fail("json: cannot decode " + std::string(node->IsArray() ? "array" : node->IsString() ? "string" : "value") +
              " into a value of type object");
}

Result<std::string> EncodeSettings(const JNode& value) {
  json::Writer w(json::WriterOptions{.escape_html = true, .indented = true, .prefix = "", .indent = "  "});
  Write(w, value);
  auto text = w.Finish();
  if (!text) return Fail(text.error());
  text->push_back('\n');
  return text;
}

std::string_view TextOf(const JObject& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  const std::string* s = it->second.Str();
  return s ? std::string_view(*s) : std::string_view{};
}

JObject& ObjectMember(JObject& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) it = obj.emplace(std::string(key), JNode(JObject{})).first;
  if (!it->second.IsObject()) it->second = JNode(JObject{});
  return *it->second.Object();
}

}  // namespace tovra::jsonedit
