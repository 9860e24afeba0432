// The header fields of an HTTP message as this tree builds and reads them: an
// ordered list of name/value pairs, looked up by name in any letter case (so a
// lookup matches every spelling that folds to the same canonical key).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::outbound {

struct HeaderField {
  std::string name;
  std::string value;
};

class Header {
 public:
  Header() = default;

  // Appends one field. Refused (and nothing added): a name that is not an
  // HTTP token, a value holding CR, LF or NUL. The error never shows either.
  Status Add(std::string_view name, std::string_view value);
  // Replaces every field of that name by one field.
  Status Set(std::string_view name, std::string_view value);
  // Removes every field of that name.
  void Del(std::string_view name);

  // Every value of the name in the order added; empty when there is none.
  std::vector<std::string> Values(std::string_view name) const;
  // The first value of the name, or "".
  std::string Get(std::string_view name) const;

  const std::vector<HeaderField>& fields() const { return fields_; }

 private:
  std::vector<HeaderField> fields_;
};

// True when s is a non-empty HTTP token (RFC 9110 tchar).
bool IsToken(std::string_view s);

// One raw line of an answer's header block as a transport hands it over: a
// status line ("HTTP/...") starts the fields afresh (a new answer after an
// interim one); a "name: value" line adds the field, the name and the value
// trimmed of spaces, tabs and the line end. A line without a colon, or a
// field Add refuses, changes nothing.
void AddResponseLine(Header& header, std::string_view line);

}  // namespace tovra::outbound
