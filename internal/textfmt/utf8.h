// Strict UTF-8 decoding: the shortest form only, no
// surrogates, nothing above U+10FFFF; an invalid or cut sequence counts as one
// invalid byte, so a decoder that skips it resynchronises on the next byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovra::textfmt {

struct DecodedRune {
  char32_t rune = 0xFFFD;  // U+FFFD when !valid
  std::size_t size = 0;    // bytes consumed: 1 when !valid, 0 only for empty input
  bool valid = false;
};

// The first rune of s.
DecodedRune DecodeRune(std::string_view s);

// True when s is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);

// Appends the UTF-8 encoding of r; a surrogate or a value above U+10FFFF
// is written as U+FFFD.
void AppendUTF8(std::string& out, char32_t r);

}  // namespace tovra::textfmt
