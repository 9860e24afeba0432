// Hexadecimal text of byte strings, as key files and signatures store them.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::crypto {

// Lowercase hexadecimal digits of bytes.
std::string HexEncode(std::string_view bytes);
// Either letter case. An odd length or a non-hex character fails with the
// texts "hex: odd length hex string",
// "hex: invalid byte: U+0067 'g'".
Result<std::string> HexDecode(std::string_view text);

// Standard Base64 with padding.
std::string Base64Encode(std::string_view bytes);
// Strict standard Base64 with padding (CR and LF are skipped, so wrapped
// text reads); a fault fails with "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace tovra::crypto
