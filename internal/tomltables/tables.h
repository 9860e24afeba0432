// Edits one array of tables (the [[hooks]] form) inside an agent's TOML
// settings without writing the file again: every byte outside the one table
// edited stays as it was. Every result is parsed again before it is handed
// back; a document whose array cannot be mapped one to one onto header lines
// is refused with kErrNotArrayOfTables. Nothing here touches files.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::tomltables {

inline constexpr Sentinel kErrNotArrayOfTables{"tomltables: array is not written as array-of-tables headers"};

// A string written in single quotes.
struct Literal {
  std::string text;
  bool operator==(const Literal&) const = default;
};
// A decoded value of another kind (date-time, array, inline table): carried,
// never equal, never rendered.
struct Other {
  std::string type;  // the decoder's type name
  bool operator==(const Other&) const = default;
};

using Value = std::variant<std::string, Literal, std::int64_t, double, bool, Other>;
using Table = std::map<std::string, Value>;

struct Span {
  std::size_t start = 0, end = 0;  // byte offsets into the document, end exclusive
  Table table;
};

struct Variant {
  std::string name;    // for messages only
  std::string header;  // "hooks", "hooks.hooks"
  std::vector<std::string> keys;
  // Keys an existing table may carry without the agent dropping the array;
  // unset means `keys`.
  std::optional<std::vector<std::string>> allowed_keys;

  Result<std::string> Render(const Table& t) const;
  bool Equal(const Table& existing, const Table& wanted) const;
  struct Armed {
    bool armed = true;
    std::vector<std::string> foreign;  // sorted
  };
  Armed SectionArmed(const std::vector<Span>& spans) const;
};

class Document {
 public:
  const std::vector<Span>& Tables() const { return spans_; }
  struct Appended {
    std::string text;
    std::size_t old_length = 0;
  };
  Result<Appended> Append(const Table& t) const;
  Result<std::string> Replace(int index, const Table& t) const;

 private:
  friend Result<Document> Parse(std::string_view raw, const Variant& v);
  Variant variant_;
  std::string raw_;
  std::vector<Span> spans_;
};

Result<Document> Parse(std::string_view raw, const Variant& v);

std::string BasicString(std::string_view text);
bool LiteralOK(std::string_view text);
std::string String(const Value& v);
std::pair<std::int64_t, bool> Int(const Value& v);
std::pair<double, bool> Float(const Value& v);

}  // namespace tovra::tomltables
