#include "internal/transcript/tail.h"

#include <vector>

#include "internal/json/document.h"

namespace tovra::transcript {
namespace {

bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

bool Flag(const json::Value& obj, std::string_view key) {
  const auto v = obj.FindExact(key);
  return v && v->IsBool() && v->Bool();
}

std::string StringOf(const json::Value& obj, std::string_view key) {
  const auto v = obj.FindExact(key);
  return v && v->IsString() ? std::string(v->String()) : "";
}

}  // namespace

std::string CcUserText(std::string_view raw) {
  auto doc = json::Parse(raw);
  if (!doc) return "";
  const json::Value v = doc->Root();
  if (v.IsString()) return std::string(v.String());
  if (!v.IsArray()) return "";
  std::string out;
  for (const auto& b : v.Elements()) {
    if (!b.IsObject()) return "";
    if (StringOf(b, "type") != "text") continue;
    const std::string t = StringOf(b, "text");
    if (Blank(t)) continue;
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

TailContext ParseClaudeTail(std::string_view tail, std::string_view tool_use_id) {
  std::string you, agent;
  while (!tail.empty()) {
    const auto nl = tail.find('\n');
    std::string_view line = tail.substr(0, nl);
    tail.remove_prefix(nl == std::string_view::npos ? tail.size() : nl + 1);
    if (line.size() > kMaxLineBytes) return {};
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() != '{') continue;
    auto doc = json::Parse(line);
    if (!doc || !doc->Root().IsObject()) continue;
    const json::Value obj = doc->Root();
    const auto msg = obj.FindExact("message");
    if (!msg || !msg->IsObject()) continue;
    const std::string type = StringOf(obj, "type");
    const std::string role = StringOf(*msg, "role");
    const auto content = msg->FindExact("content");
    if (type == "user" && role == "user") {
      if (Flag(obj, "isSidechain") || Flag(obj, "isMeta") || Flag(obj, "isCompactSummary")) continue;
      if (obj.FindExact("toolUseResult")) continue;
      if (const auto origin = obj.FindExact("origin"); origin && origin->IsObject() && StringOf(*origin, "kind") != "human")
        continue;
      const std::string t = content ? CcUserText(content->Raw()) : "";
      if (!t.empty()) {
        you = t;
        agent.clear();
      }
    } else if (type == "assistant" && role == "assistant") {
      if (!content || !content->IsArray()) continue;
      for (const auto& b : content->Elements()) {
        if (!b.IsObject()) continue;
        const std::string bt = StringOf(b, "type");
        if (bt == "text") {
          const std::string t = StringOf(b, "text");
          if (!Blank(t)) agent = t;
        } else if (bt == "tool_use") {
          if (StringOf(b, "id") == tool_use_id) return {you, agent};
          agent.clear();
        }
      }
    }
  }
  return {};
}

}  // namespace tovra::transcript
