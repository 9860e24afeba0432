// Adds one hook entry under hooks.<event> of an agent's YAML settings, or
// puts a new entry in place of an old one, by inserting or replacing whole
// lines: every other line stays byte for byte. Layouts it cannot extend
// without reformatting are refused with kErrUnextendableLayout, and every
// edit must decode to the old values with exactly the requested change.
// Nothing here touches files.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::yamlhooks {

inline constexpr Sentinel kErrUnextendableLayout{"hooks layout this writer cannot extend without reformatting"};

// A decoded YAML value: maps with text keys, lists, texts, numbers, booleans.
struct Value {
  enum class Kind { kNull, kString, kInt, kFloat, kBool, kList, kMap, kOtherMap };
  Kind kind = Kind::kNull;
  std::string text;
  std::int64_t i = 0;
  double f = 0;
  bool b = false;
  std::vector<Value> list;
  std::map<std::string, Value> map;  // kMap (text keys) and kOtherMap

  bool operator==(const Value& o) const;
  // The type name the messages give the value.
  std::string TypeName() const;
};

struct Field {
  std::string key;
  std::variant<std::string, std::int64_t, bool, double> value;  // a double cannot be rendered
};

struct Entry {
  std::vector<Field> fields;
  // The fields as a decoded map; of two fields with one key the later wins.
  Value Map() const;
  bool Equal(const std::map<std::string, Value>& decoded) const;
};

struct Registration {
  std::string event;
  Entry entry;
};

Result<std::string> Render(const std::vector<Registration>& regs);
std::string SingleQuoted(std::string_view text);
// text as a YAML double-quoted scalar: only " and \ are escaped (the text
// holds no line break or other control character).
std::string DoubleQuoted(std::string_view text);

class Doc {
 public:
  Doc();
  ~Doc();
  Doc(Doc&&) noexcept;
  Doc& operator=(Doc&&) noexcept;

  Result<std::string> Append(std::string_view event, const Entry& entry) const;
  Result<std::string> Replace(std::string_view event, int index, const Entry& entry) const;
  // One slot per item of the decoded hooks.<event> list.
  std::vector<std::optional<std::map<std::string, Value>>> Entries(std::string_view event) const;
  std::map<std::string, std::vector<std::optional<std::map<std::string, Value>>>> Events() const;

 private:
  friend Result<Doc> Parse(std::string_view src);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Result<Doc> Parse(std::string_view src);

}  // namespace tovra::yamlhooks
