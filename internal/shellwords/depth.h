// The lexical depth scan: a cheap pass over the raw text, run before the
// parser, that bounds how deeply the text nests brackets, substitutions,
// quotes-within-substitutions and keyword blocks.
#pragma once

#include <string_view>

namespace tovra::shellwords {

// The deepest nesting the scan reaches (0 for flat text). Linear in the
// length of the text; never fails.
int LexicalDepth(std::string_view text);

}  // namespace tovra::shellwords
