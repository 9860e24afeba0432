// Go's %q for strings and runes: the double-quoted form with Go's escape
// rules, byte for byte. Messages that quote outside text (paths, commands,
// keys) use this so control characters and line feeds never reach a log line
// raw and the output matches Go's %q texts exactly.
#pragma once

#include <string>
#include <string_view>

namespace tovra::textfmt {

// Go's strconv.Quote: "..." with \a \b \f \n \r \t \v \\ \" escapes; printable
// runes (letters, marks, numbers, punctuation, symbols, ASCII space) kept as
// they are; other runes as \uXXXX or \UXXXXXXXX; C0 controls and DEL as \xNN;
// each byte of invalid UTF-8 as \xNN. Hex digits are lowercase.
std::string QuoteText(std::string_view s);

// Go's strconv.QuoteRune: '...' with the same rules ("'" is escaped, '"' is
// not). A surrogate or a value above U+10FFFF is quoted as U+FFFD.
std::string QuoteRune(char32_t r);

// Go's strconv.IsPrint (the same set as unicode.IsPrint).
bool IsPrintRune(char32_t r);

// Go's unicode.IsGraphic: letters, marks, numbers, punctuation, symbols and
// the space separators (Zs).
bool IsGraphicRune(char32_t r);

}  // namespace tovra::textfmt
