// The literal value of a word, as the shell would read it without running
// anything: quotes removed and backslash escapes resolved.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/shellsyntax/syntax.h"

namespace tovra::shellsyntax {

// The value of a word made only of unquoted literals, single-quoted texts
// and double-quoted texts holding only literals; nullopt when a part
// expands (a parameter, a substitution, an extended glob) or is one of the
// dollar-quoted forms.
std::optional<std::string> LiteralValue(const Word& word);

// Backslash escapes of an unquoted literal resolved: a backslash and the
// next byte give that byte; a lone backslash at the end stays.
std::string UnquotedLiteral(std::string_view lit);
// Backslash escapes of a literal inside double quotes resolved: only
// before '"', '$', '\' and '`' does a backslash go; elsewhere it stays.
std::string DoubleQuotedLiteral(std::string_view lit);

}  // namespace tovra::shellsyntax
