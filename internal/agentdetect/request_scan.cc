#include "internal/agentdetect/request_scan.h"

#include <array>
#include <cstring>
#include <optional>

#include "internal/json/document.h"

namespace tovra::agentdetect {

namespace scan {

namespace {

constexpr std::size_t kNpos = std::string_view::npos;

// After the closing quote of the string whose opening quote is at i; npos
// when the data ends first.
std::size_t StringEnd(std::string_view d, std::size_t i) {
  std::size_t j = i + 1;
  for (;;) {
    if (j >= d.size()) return kNpos;
    const void* p = std::memchr(d.data() + j, '"', d.size() - j);
    if (p == nullptr) return kNpos;
    const std::size_t q = static_cast<std::size_t>(static_cast<const char*>(p) - d.data());
    std::size_t k = q;
    while (k > j && d[k - 1] == '\\') --k;
    if ((q - k) % 2 == 0) return q + 1;
    j = q + 1;
  }
}

// Bytes that matter inside a nested value.
constexpr std::array<bool, 256> kNestByte = [] {
  std::array<bool, 256> t{};
  t['"'] = t['['] = t['{'] = t[']'] = t['}'] = true;
  return t;
}();

}  // namespace

ValueEnd SkipValue(std::string_view d, std::size_t i) {
  i = SkipWS(d, i);
  if (i >= d.size()) return {d.size(), false};
  const char c = d[i];
  if (c == '"') {
    std::size_t e = StringEnd(d, i);
    if (e == kNpos) return {d.size(), false};
    return {e, true};
  }
  if (c == ',' || c == ':' || c == ']' || c == '}') return {i, false};
  if (c == '[' || c == '{') {
    std::size_t depth = 0;
    const std::size_t n = d.size();
    const unsigned char* b = reinterpret_cast<const unsigned char*>(d.data());
    while (i < n) {
      while (i < n && !kNestByte[b[i]]) ++i;
      if (i >= n) break;
      const char x = d[i];
      if (x == '"') {
        std::size_t e = StringEnd(d, i);
        if (e == kNpos) return {n, false};
        i = e;
        continue;
      }
      if (x == '[' || x == '{') {
        ++depth;
      } else if (--depth == 0) {
        return {i + 1, true};
      }
      ++i;
    }
    return {n, false};
  }
  while (i < d.size() && !IsWS(d[i]) && d[i] != ',' && d[i] != ']' && d[i] != '}') ++i;
  return {i, true};
}

bool EqualFoldASCII(std::string_view key, std::string_view lit) {
  if (key.size() != lit.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lit[i]) return false;
  }
  return true;
}

}  // namespace scan

namespace {

enum class Key { kNone, kSystem, kModel, kModelID, kMessages, kSystemInstruction };

Key LookupExact(std::string_view k) {
  switch (k.size()) {
    case 5:
      if (k == "model") return Key::kModel;
      break;
    case 6:
      if (k == "system") return Key::kSystem;
      break;
    case 7:
      if (k == "modelid") return Key::kModelID;
      break;
    case 8:
      if (k == "model_id") return Key::kModelID;
      if (k == "messages") return Key::kMessages;
      break;
    case 18:
      if (k == "system_instruction") return Key::kSystemInstruction;
      break;
    default:
      break;
  }
  return Key::kNone;
}

// The table lookup: as written, then with ASCII capitals lowered.
Key LookupKey(std::string_view k) {
  Key key = LookupExact(k);
  if (key != Key::kNone || k.size() > 32) return key;
  char buf[32];
  bool upper = false;
  for (std::size_t i = 0; i < k.size(); ++i) {
    char c = k[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
      upper = true;
    }
    buf[i] = c;
  }
  if (!upper) return Key::kNone;
  return LookupExact(std::string_view(buf, k.size()));
}

std::optional<json::Document> Decode(std::string_view raw) {
  json::ParseOptions opts;
  opts.max_depth = 512;
  Result<json::Document> doc = json::Parse(raw, opts);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// A string member of an element decoded as a record: false on a wrong kind.
bool TextMember(const json::Value& obj, std::string* out) {
  std::optional<json::Value> t = obj.Find("text");
  if (!t || t->IsNull()) return true;
  if (!t->IsString()) return false;
  out->assign(t->String());
  return true;
}

// A list of objects with a text member, or nullopt when it does not read.
std::optional<std::vector<std::string>> TextList(const json::Value& v) {
  if (!v.IsArray()) return std::nullopt;
  std::vector<std::string> out;
  for (json::Value e : v.Elements()) {
    std::string t;
    if (!e.IsNull() && (!e.IsObject() || !TextMember(e, &t))) return std::nullopt;
    out.push_back(std::move(t));
  }
  return out;
}

std::string SystemText(std::string_view raw) {
  std::optional<json::Document> doc = Decode(raw);
  if (!doc) return {};
  json::Value v = doc->Root();
  if (v.IsString()) return std::string(v.String());
  std::optional<std::vector<std::string>> texts = TextList(v);
  if (!texts) return {};
  std::string out;
  for (const std::string& t : *texts) {
    if (!out.empty()) out.push_back('\n');
    out += t;
  }
  return out;
}

std::string MessageSystemText(std::string_view raw) {
  std::optional<json::Document> doc = Decode(raw);
  if (!doc) return {};
  json::Value v = doc->Root();
  if (v.IsString()) return std::string(v.String());
  std::optional<std::vector<std::string>> texts = TextList(v);
  if (!texts || texts->empty()) return {};
  return std::move(texts->front());
}

std::string GeminiInstruction(std::string_view raw) {
  std::optional<json::Document> doc = Decode(raw);
  if (!doc || !doc->Root().IsObject()) return {};
  std::optional<json::Value> parts = doc->Root().Find("parts");
  if (!parts) return {};
  std::optional<std::vector<std::string>> texts = TextList(*parts);
  if (!texts || texts->empty()) return {};
  return std::move(texts->front());
}

std::optional<std::string> StringValue(std::string_view raw) {
  if (raw.empty() || raw.front() != '"') return std::nullopt;
  // Most model names carry no escape: no decode needed.
  if (raw.size() >= 2 && raw.back() == '"') {
    bool plain = true;
    for (std::size_t i = 1; i + 1 < raw.size() && plain; ++i) {
      const unsigned char c = static_cast<unsigned char>(raw[i]);
      plain = c >= 0x20 && c < 0x80 && c != '\\' && c != '"';
    }
    if (plain) return std::string(raw.substr(1, raw.size() - 2));
  }
  std::optional<json::Document> doc = Decode(raw);
  if (!doc || !doc->Root().IsString()) return std::nullopt;
  return std::string(doc->Root().String());
}

}  // namespace

RequestFacts ScanRequest(std::string_view body) {
  RequestFacts f;
  if (body.empty()) return f;
  std::string anthropic_system, message_system, gemini_system, model_id;
  const bool closed = scan::ForEachMember(body, 0, [&](std::string_view key, std::string_view raw) {
    switch (LookupKey(key)) {
      case Key::kSystem:
        anthropic_system = SystemText(raw);
        break;
      case Key::kModel:
        if (std::optional<std::string> s = StringValue(raw)) f.model = std::move(*s);
        break;
      case Key::kModelID:
        if (std::optional<std::string> s = StringValue(raw)) model_id = std::move(*s);
        break;
      case Key::kMessages: {
        f.messages = raw;
        std::size_t count = 0;
        std::string_view latest_user;
        std::string sys;
        scan::ForEachElement(raw, 0, [&](std::string_view elem) {
          ++count;
          std::string_view role, content;
          bool has_content = false;
          scan::ForEachMember(elem, 0, [&](std::string_view k, std::string_view v) {
            if (scan::EqualFoldASCII(k, "role")) {
              role = v;
            } else if (scan::EqualFoldASCII(k, "content")) {
              content = v;
              has_content = true;
            }
            return true;
          });
          if (!has_content) return true;
          if (role == "\"user\"") {
            latest_user = content;
          } else if ((role == "\"system\"" || role == "\"developer\"") && sys.empty()) {
            sys = MessageSystemText(content);
          }
          return true;
        });
        f.message_count = count;
        f.latest_user_content = latest_user;
        message_system = std::move(sys);
        break;
      }
      case Key::kSystemInstruction:
        gemini_system = GeminiInstruction(raw);
        break;
      case Key::kNone:
        break;
    }
    return true;
  });
  f.truncated = !closed;
  if (f.model.empty()) f.model = std::move(model_id);
  if (!anthropic_system.empty()) {
    f.system_prompt = std::move(anthropic_system);
  } else if (!message_system.empty()) {
    f.system_prompt = std::move(message_system);
  } else {
    f.system_prompt = std::move(gemini_system);
  }
  return f;
}

std::string ExtractSystemPrompt(std::string_view body) { return ScanRequest(body).system_prompt; }

}  // namespace tovra::agentdetect
