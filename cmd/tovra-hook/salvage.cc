#include "cmd/tovra-hook/salvage.h"

#include <algorithm>

#include "cmd/tovra-hook/claude.h"
#include "cmd/tovra-hook/cursor.h"
#include "cmd/tovra-hook/sanitize.h"
#include "internal/json/document.h"
#include "internal/json/writer.h"
#include "internal/textfmt/space.h"
#include "pkg/hookwire/bound.h"

namespace tovra::hook {

namespace {

// A forward-only reader of JSON tokens over a possibly cut text.
class Tokens {
 public:
  explicit Tokens(std::string_view in) : in_(in) {}

  void Space() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      ++pos_;
    }
  }
  // The next significant byte, or 0 at the end.
  char Peek() {
    Space();
    return pos_ < in_.size() ? in_[pos_] : '\0';
  }
  void Take() { ++pos_; }
  bool TakeIf(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }
  // One complete value, raw; nothing when it is cut or invalid.
  std::optional<std::string_view> Value() {
    Space();
    const std::size_t start = pos_;
    std::size_t i = pos_;
    if (i >= in_.size()) return std::nullopt;
    const char c = in_[i];
    if (c == '"') {
      if (!SkipString(i)) return std::nullopt;
    } else if (c == '{' || c == '[') {
      int depth = 0;
      while (true) {
        if (i >= in_.size()) return std::nullopt;
        const char d = in_[i];
        if (d == '"') {
          if (!SkipString(i)) return std::nullopt;
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') {
          --depth;
          if (depth == 0) {
            ++i;
            break;
          }
        }
        ++i;
      }
    } else {
      while (i < in_.size() && (std::isalnum(static_cast<unsigned char>(in_[i])) || in_[i] == '-' || in_[i] == '+' ||
                                in_[i] == '.')) {
        ++i;
      }
      if (i == start) return std::nullopt;
    }
    const std::string_view raw = in_.substr(start, i - start);
    if (!json::Valid(raw)) return std::nullopt;
    pos_ = i;
    return raw;
  }
  // A decoded string token.
  std::optional<std::string> String() {
    if (Peek() != '"') return std::nullopt;
    auto raw = Value();
    if (!raw) return std::nullopt;
    auto doc = json::Parse(*raw);
    if (!doc) return std::nullopt;
    return std::string(doc->Root().String());
  }

 private:
  // i at an opening quote; moves past the closing one.
  bool SkipString(std::size_t& i) {
    ++i;
    while (i < in_.size()) {
      if (in_[i] == '\\') {
        i += 2;
        continue;
      }
      if (in_[i] == '"') {
        ++i;
        return true;
      }
      ++i;
    }
    return false;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

std::string EncodeNested(const std::map<std::string, std::string>& m) { return EncodeRecovered(m); }

std::optional<std::string> StringMember(const std::map<std::string, std::string>& object, const std::string& key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  auto doc = json::Parse(it->second);
  if (!doc || !doc->Root().IsString()) return std::nullopt;
  return std::string(doc->Root().String());
}

}  // namespace

std::string EncodeRecovered(const std::map<std::string, std::string>& object) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : object) w.RawField(k, v);
  w.EndObject();
  auto t = w.Finish();
  return t ? *t : std::string();
}

RecoveredPrefix RecoverJSONPrefix(std::string_view input, const std::set<std::string_view>& nest_keys) {
  RecoveredPrefix r;
  Tokens t(input);
  std::set<std::string> names;
  auto finish = [&](bool ok) {
    r.members.assign(names.begin(), names.end());
    r.ok = ok;
    return r;
  };
  if (!t.TakeIf('{')) return finish(false);
  while (true) {
    t.TakeIf(',');
    if (t.Peek() != '"') return finish(!r.object.empty());
    auto key = t.String();
    if (!key) return finish(!r.object.empty());
    const bool colon = t.TakeIf(':');
    if (nest_keys.count(*key) == 0) {
      auto v = colon ? t.Value() : std::nullopt;
      if (!v) {
        r.cut_key = *key;
        r.has_cut_key = true;
        return finish(!r.object.empty());
      }
      r.object[*key] = std::string(*v);
      continue;
    }
    const char c = colon ? t.Peek() : '\0';
    if (c == '{') {
      t.Take();
      std::map<std::string, std::string> nested;
      bool failed = false;
      while (true) {
        t.TakeIf(',');
        if (t.Peek() == '}') {
          t.Take();
          break;
        }
        auto name = t.String();
        if (!name) {
          if (!nested.empty()) nested[std::string(kCutMember)] = hookwire::DroppedToolInput();
          failed = true;
          break;
        }
        auto v = t.TakeIf(':') ? t.Value() : std::nullopt;
        if (!v) {
          nested[*name] = hookwire::DroppedToolInput();
          failed = true;
          break;
        }
        nested[*name] = std::string(*v);
        names.insert(*name);
      }
      if (!failed) {
        if (!nested.empty()) r.object[*key] = EncodeNested(nested);
        continue;
      }
      r.object[*key] = nested.empty() ? hookwire::DroppedToolInput() : EncodeNested(nested);
      r.cut_key = *key;
      r.has_cut_key = true;
      return finish(true);
    }
    if (c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
      auto v = t.Value();
      if (v) {
        if (*v != "null") r.object[*key] = std::string(*v);
        continue;
      }
    }
    // A list, a cut scalar or a read failure.
    r.object[*key] = hookwire::DroppedToolInput();
    r.cut_key = *key;
    r.has_cut_key = true;
    return finish(true);
  }
}

std::string SalvageMarker(bool cut, const std::vector<std::string>& members) {
  std::string list;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) list.push_back(',');
    list.append(members[i]);
  }
  if (list.empty()) list = "none";
  if (cut) {
    return fmt::format(
        "(stdin exceeded the {}-byte read cap and was cut; tool_input members recovered before the cut: {})", kStdinCap,
        list);
  }
  return fmt::format("(stdin did not parse; tool_input members recovered before the first error: {})", list);
}

std::optional<hookwire::Event> SalvageClaudeEvent(const HookProcess& proc, std::string_view input, bool cut,
                                                  std::string_view platform, std::string_view pid_scope) {
  if (textfmt::TrimSpace(input).empty()) return std::nullopt;
  RecoveredPrefix r = RecoverJSONPrefix(input, {"tool_input"});
  if (!r.ok) return std::nullopt;
  if (auto name = StringMember(r.object, "hook_event_name"); name && ClaudeNonToolEvent(*name)) return std::nullopt;
  auto tool = StringMember(r.object, "tool_name");
  if (!tool || textfmt::TrimSpace(*tool).empty()) return std::nullopt;
  auto ev = ClaudeToHookEvent(proc, EncodeRecovered(r.object), platform, pid_scope);
  if (!ev) return std::nullopt;
  ev->truncated.push_back(SalvageMarker(cut, r.members));
  return ev;
}

std::optional<hookwire::Event> CursorBareMarkerEvent(const HookProcess& proc,
                                                     const std::map<std::string, std::string>* rescued,
                                                     const std::string& note, std::string_view pid_scope) {
  std::map<std::string, std::string> base{{"hook_event_name", "\"preToolUse\""}, {"tool_name", "\"Unidentified\""}};
  std::map<std::string, std::string> full = base;
  if (rescued != nullptr) {
    for (const char* k : {"conversation_id", "session_id", "generation_id", "cwd", "workspace_roots", "model",
                          "transcript_path"}) {
      if (auto it = rescued->find(k); it != rescued->end()) full[k] = it->second;
    }
  }
  auto ev = CursorToHookEvent(proc, EncodeRecovered(full), pid_scope);
  if (!ev) ev = CursorToHookEvent(proc, EncodeRecovered(base), pid_scope);
  if (!ev) return std::nullopt;
  ev->tool_input = hookwire::DroppedToolInput();
  ev->canonical_paths.clear();
  ev->inferred_paths.clear();
  ev->declared_command.clear();
  ev->truncated.push_back(note);
  return ev;
}

std::optional<hookwire::Event> SalvageCursorEvent(const HookProcess& proc, std::string_view input, bool cut,
                                                  std::string_view pid_scope) {
  if (textfmt::TrimSpace(input).empty()) return std::nullopt;
  const std::set<std::string_view> nest{"tool_input", "command", "file_path", "content"};
  RecoveredPrefix r = RecoverJSONPrefix(input, nest);
  const std::string note = SalvageMarker(cut, r.members);
  if (!r.ok) return CursorBareMarkerEvent(proc, nullptr, note, pid_scope);
  const bool cut_is_nest = r.has_cut_key && nest.count(r.cut_key) > 0;
  bool name_from_payload = false;
  if (auto name = StringMember(r.object, "hook_event_name"); name && !name->empty()) {
    name_from_payload = true;
  } else {
    static constexpr std::pair<const char*, const char*> kInfer[] = {{"command", "beforeShellExecution"},
                                                                    {"tool_input", "preToolUse"},
                                                                    {"file_path", "beforeReadFile"},
                                                                    {"content", "beforeReadFile"}};
    bool found = false;
    for (const auto& [key, event] : kInfer) {
      if (r.object.count(key) > 0) {
        r.object["hook_event_name"] = "\"" + std::string(event) + "\"";
        found = true;
        break;
      }
    }
    if (!found) {
      if (r.has_cut_key) return std::nullopt;
      return CursorBareMarkerEvent(proc, &r.object, note, pid_scope);
    }
  }
  std::string cut_value;
  if (r.has_cut_key) {
    if (auto it = r.object.find(r.cut_key); it != r.object.end()) cut_value = it->second;
    if (cut_is_nest && r.cut_key != "tool_input") r.object.erase(r.cut_key);
  }
  const std::string encoded = EncodeRecovered(r.object);
  if (encoded.empty()) return CursorBareMarkerEvent(proc, &r.object, note, pid_scope);
  auto ev = CursorToHookEvent(proc, encoded, pid_scope);
  if (ev) {
    if (cut_is_nest && ev->kind != "narrative") {
      ev->tool_input = hookwire::DroppedToolInput();
      if (r.cut_key == "tool_input" && !cut_value.empty() && json::Valid(cut_value)) ev->tool_input = cut_value;
    }
    ev->truncated.push_back(note);
    return ev;
  }
  if (!cut_is_nest && name_from_payload) return std::nullopt;
  return CursorBareMarkerEvent(proc, &r.object, note, pid_scope);
}

std::string MarkToolInputCut(std::string_view tool_input) {
  auto doc = json::Parse(tool_input);
  if (!doc || !doc->Root().IsObject()) return hookwire::DroppedToolInput();
  std::map<std::string, std::string> members;
  for (const json::Member& m : doc->Root().Members()) {
    if (m.value.IsString() && m.value.String().ends_with(hookwire::kTruncatedMarker)) return std::string(tool_input);
    members[std::string(m.key)] = std::string(m.value.Raw());
  }
  members[std::string(kCutMember)] = hookwire::DroppedToolInput();
  std::string out = EncodeRecovered(members);
  return out.empty() ? hookwire::DroppedToolInput() : out;
}

ShipSalvage SalvageShipRaw(std::string_view input, bool cut) {
  const std::set<std::string_view> nest{"tool_input", "toolInput", "toolArgs", "command"};
  RecoveredPrefix r = RecoverJSONPrefix(input, nest);
  ShipSalvage s;
  s.note = SalvageMarker(cut, r.members);
  if (!r.ok) return s;
  bool any_nest = false;
  for (std::string_view k : nest) any_nest = any_nest || r.object.count(std::string(k)) > 0;
  s.tool_input_cut = (r.has_cut_key && nest.count(r.cut_key) > 0) || !any_nest;
  std::string encoded = EncodeRecovered(r.object);
  if (!encoded.empty()) s.rebuilt = std::move(encoded);
  return s;
}

}  // namespace tovra::hook
