// Turns the bytes of a text file written by Windows tools (byte-order marks,
// UTF-16) into UTF-8 before they are parsed.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/json/fields.h"

namespace tovra::utf8bom {

inline constexpr Sentinel kErrUnsupportedEncoding{"unsupported encoding"};

// UTF-8 without a UTF-8 mark; UTF-16 (either order, by its mark) decoded with
// unpaired surrogates replaced by U+FFFD; UTF-32 marks refused with
// kErrUnsupportedEncoding; bytes without a mark returned unchanged.
Result<std::string> Decode(std::string_view bytes);

// Decode, then the JSON reader into the target record. Errors of Decode and
// of the reader are returned unchanged.
Status DecodeJSON(std::string_view bytes, const json::Fields& target);

// The bytes without a leading UTF-8 byte-order mark; nothing else changes.
std::string_view Strip(std::string_view bytes);

}  // namespace tovra::utf8bom
