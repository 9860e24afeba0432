// Error kinds of the JSON package. The texts are the ones callers show to
// people and peers compare; the details carry what a program needs to act on.
#pragma once

#include <cstddef>
#include <string>

#include "internal/errors/error.h"

namespace tovra::json {

// Input that is not JSON. Detail of every syntax error; `offset` is the byte
// index of the offending byte in the input (the input's length when it ended
// early).
struct SyntaxError : ErrorDetail {
  explicit SyntaxError(std::size_t at) : offset(at) {}
  std::size_t offset;
};

// Nesting deeper than the reader's limit (ParseOptions::max_depth).
inline constexpr Sentinel kErrTooDeep{"json: nesting too deep"};

// A JSON value of the wrong type (or out of range) for a record field.
struct TypeError : ErrorDetail {
  std::string json_type;  // "string", "number 300", "object", ...
  std::string field;      // "Record.member.sub" path, or the record name
  std::string target;     // "integer", "string", ...
  std::size_t offset = 0;  // byte offset of the value in the input
};

// A writer asked to encode NaN or an infinity, or misused (a key outside an
// object, unclosed containers, an invalid raw fragment).
inline constexpr Sentinel kErrUnsupportedValue{"json: unsupported value"};

}  // namespace tovra::json
