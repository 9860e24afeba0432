// Number literals read into integers and doubles, and doubles written in the
// shortest form that reads back exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::json {

// Conversions of a JSON number literal. Integers refuse fractions, exponents
// and out-of-range values ("integer \"1.5\": invalid syntax", "... value
// out of range"); a double refuses only magnitudes beyond the float range
// ("number ..."), and a literal too small to represent reads as (signed) 0.
Result<std::int64_t> ParseInt64(std::string_view literal);
Result<std::uint64_t> ParseUint64(std::string_view literal);
Result<double> ParseDouble(std::string_view literal);

// Appends a finite double in the shortest float form: the shortest digits
// that read back as the same value, in plain notation unless the magnitude is
// below 1e-6 or at least 1e21, then in exponent form with a signed exponent
// of as few digits as it needs ("1e+21", "1e-7", "5e-324"). -0 is "-0".
// The caller refuses NaN and infinities.
void AppendDouble(std::string* out, double value);
// The same at w, which has room for kMaxDoubleText bytes; returns the end.
inline constexpr std::size_t kMaxDoubleText = 32;
char* PutDouble(char* w, double value);
std::string FormatDouble(double value);

// True when the text is a JSON number literal (RFC 8259 number syntax).
bool IsNumberLiteral(std::string_view text);

}  // namespace tovra::json
