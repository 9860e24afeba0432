// The Unicode white space this system trims and splits on: the ASCII
// blanks \t \n \v \f \r and space, U+0085, U+00A0 and the Unicode White_Space
// runes above Latin-1. The file separators 0x1C..0x1F are not white space.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovra::textfmt {

// Whether r is white space in the sense above.
bool IsSpaceRune(char32_t r);

// s without leading and trailing white space runes.
// A byte of invalid UTF-8 (read as U+FFFD, which is not white space) stops the
// trim at that end. The result is a view into s.
std::string_view TrimSpace(std::string_view s);

// Narrower trims for texts whose readers never counted the wider set, kept
// apart so that no reader's answer changes. Both are views into s.
// The ASCII blanks only (\t \n \v \f \r and space: C's isspace in the "C"
// locale).
std::string_view TrimSpaceASCII(std::string_view s);
// The white space below U+0100: the ASCII blanks, U+0085 and U+00A0.
std::string_view TrimSpaceLatin1(std::string_view s);

// The words of s between runs of the ASCII blanks (\t \n \v \f \r and
// space), in order; none for a blank or empty text.
std::vector<std::string> FieldsASCII(std::string_view s);

}  // namespace tovra::textfmt
