// The editable form of an agent's JSON settings file, shared by every writer:
// parsed whole, changed in place, and written back with two-space indentation,
// keys in ascending byte order at every level, "<", ">" and "&" escaped and
// one final newline. Numbers keep their literal text, so a value such as
// 9007199254740993 is written back exactly as the user had it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::jsonedit {

struct JNode;
using JArray = std::vector<JNode>;
// A later duplicate key replaces an earlier one, as a decoder into a map does.
using JObject = std::map<std::string, JNode, std::less<>>;

struct JNumber {
  std::string literal;
  bool operator==(const JNumber&) const = default;
};

struct JNode {
  std::variant<std::monostate, bool, JNumber, std::string, JArray, JObject> v;

  JNode() = default;
  JNode(bool b) : v(b) {}                       // NOLINT: a JSON value from its parts
  JNode(std::string s) : v(std::move(s)) {}     // NOLINT
  JNode(const char* s) : v(std::string(s)) {}   // NOLINT
  JNode(JArray a) : v(std::move(a)) {}          // NOLINT
  JNode(JObject o) : v(std::move(o)) {}         // NOLINT
  JNode(JNumber n) : v(std::move(n)) {}         // NOLINT

  bool IsNull() const { return std::holds_alternative<std::monostate>(v); }
  bool IsString() const { return std::holds_alternative<std::string>(v); }
  bool IsArray() const { return std::holds_alternative<JArray>(v); }
  bool IsObject() const { return std::holds_alternative<JObject>(v); }
  const std::string* Str() const { return std::get_if<std::string>(&v); }
  JArray* Array() { return std::get_if<JArray>(&v); }
  const JArray* Array() const { return std::get_if<JArray>(&v); }
  JObject* Object() { return std::get_if<JObject>(&v); }
  const JObject* Object() const { return std::get_if<JObject>(&v); }

  bool operator==(const JNode&) const = default;
};

// Parses a settings file: a leading UTF-8 byte-order mark is skipped and
// UTF-16 text converted; JSON null gives an empty object; anything else that
// is not an object fails, as do comments and trailing commas.
Result<JObject> ParseSettingsObject(std::string_view bytes);
// Any JSON value, with the same decoding.
Result<JNode> ParseSettingsValue(std::string_view bytes);
// The file text of a value.
Result<std::string> EncodeSettings(const JNode& value);

// The text of a member, or empty when missing or not text.
std::string_view TextOf(const JObject& obj, std::string_view key);
// The member's object, made (replacing any other kind) when it is not one.
JObject& ObjectMember(JObject& obj, std::string_view key);

}  // namespace tovra::jsonedit
