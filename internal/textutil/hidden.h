// The invisible-character test used wherever outside text is shown to a
// person. Pure, safe from any thread; character data of Unicode 15.0.
#pragma once

namespace tovra::textutil {

// True for a character that renders as nothing or changes the display of what
// follows: every code point that is not graphic (not a letter, mark, number,
// punctuation, symbol or space separator; so controls, format characters,
// private use, surrogates, unassigned code points and the line and paragraph
// separators), the variation selectors, the other default-ignorable code
// points, and the blank-looking glyphs U+2800, U+16FE4 and U+1D159.
// U+0020 and U+3000 are graphic and not hidden. Values above U+10FFFF are
// hidden.
bool IsHiddenOrControl(char32_t c);

}  // namespace tovra::textutil
