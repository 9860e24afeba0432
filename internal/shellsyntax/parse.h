// Parse: the tree's entry for callers in this code base.
#pragma once

#include <string_view>

#include "internal/errors/error.h"
#include "internal/shellsyntax/parser.h"
#include "internal/shellsyntax/syntax.h"

namespace tovra::shellsyntax {

inline constexpr Sentinel kErrSyntax{"shellsyntax: syntax error"};
inline constexpr Sentinel kErrTooLong{"shellsyntax: text too long"};
inline constexpr Sentinel kErrTooDeep{"shellsyntax: nesting too deep"};

// The position and message of a failed parse, carried by the error.
struct SyntaxErrorDetail : ErrorDetail {
  explicit SyntaxErrorDetail(SyntaxError e) : error(std::move(e)) {}
  SyntaxError error;
};

// Parses text as one Bash program. The error's text is
// "shellsyntax: line L, column C: <message>"; it Is() one of the sentinels
// above and carries a SyntaxErrorDetail.
Result<Program> Parse(std::string_view text, const Limits& limits = {});

}  // namespace tovra::shellsyntax
