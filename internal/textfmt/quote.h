// The double-quoted escaped form for texts and single characters, byte for
// byte. Messages that quote outside text (paths, commands, keys) use this so
// control characters and line feeds never reach a log line raw, and every
// quoted text in our messages reads the same way.
#pragma once

#include <string>
#include <string_view>

namespace tovra::textfmt {

// "..." with \a \b \f \n \r \t \v \\ \" escapes; printable
// runes (letters, marks, numbers, punctuation, symbols, ASCII space) kept as
// they are; other runes as \uXXXX or \UXXXXXXXX; C0 controls and DEL as \xNN;
// each byte of invalid UTF-8 as \xNN. Hex digits are lowercase.
std::string QuoteText(std::string_view s);

// '...' with the same rules as QuoteText ("'" is escaped, '"' is
// not). A surrogate or a value above U+10FFFF is quoted as U+FFFD.
std::string QuoteRune(char32_t r);

// Whether QuoteText keeps r as it is: the graphic runes below, except that
// the only space kept is the ASCII one.
bool IsPrintRune(char32_t r);

// Letters, marks, numbers, punctuation, symbols and the space separators (Zs).
bool IsGraphicRune(char32_t r);

}  // namespace tovra::textfmt
