// Writing one text as a YAML scalar. Whatever the text holds (line feeds,
// ": ", "#", quotes, brackets, a leading "-", "---", Unicode line
// separators), the written scalar reads back as exactly that text with the
// tag "!!str", so a value can never add a key, a comment or a document.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::yaml {

// The text in plain style when its plain form reads back as the same string
// in every context a value or key may stand (block or flow, YAML 1.1 or 1.2
// readers), else in double quotes with escapes; the result is always one
// line. Fails when the text is not valid UTF-8, which YAML cannot hold.
Result<std::string> WriteScalar(std::string_view text);

// The double-quoted form, always one line.
Result<std::string> WriteDoubleQuoted(std::string_view text);

}  // namespace tovra::yaml
