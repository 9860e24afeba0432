// Word expansion against the variable table, under the two readings: the
// split reading of POSIX shells (unquoted values split into fields, arrays
// counted from 0) and the no-split reading of zsh (values whole, arrays
// counted from 1). An expansion resolves only when every part of the word
// is known; otherwise the word stays dynamic. Every limit makes a word
// dynamic, never cuts it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shellsyntax/syntax.h"
#include "internal/shellwords/scope.h"

namespace tovra::shellwords {

struct Walker;

enum class Reading : unsigned char { kSplit, kNoSplit };

// Limits of expansion.
inline constexpr size_t kMaxFields = 64;
inline constexpr size_t kMaxArrayElems = 64;
inline constexpr size_t kMaxQuotedBytes = 4096;

using Fields = std::vector<std::string>;

// The fields a word expands to, or nullopt when it cannot be resolved.
std::optional<Fields> ExpandWord(const Walker& w, const shellsyntax::Word* word, Reading reading);

// The value an assignment's word gives (neither split nor globbed), the same
// under both readings; nullopt when it cannot be resolved.
std::optional<std::string> ScalarValue(const Walker& w, const shellsyntax::Word* word);

// The binding an assignment makes; unknown when it cannot be resolved.
Binding AssignBinding(const Walker& w, const shellsyntax::Assign* a);

// The literal text after the word's last slash, when the directory before it
// cannot change the segments; empty when there is none.
std::string LiteralBase(const Walker& w, const shellsyntax::Word* word);

// The word's token text when it is neither dynamic nor holds a process
// substitution.
std::optional<std::string> LiteralWord(const shellsyntax::Word* word);

// Whether an unquoted literal part of the word would still be expanded
// (braces, globs, tilde, backslash, a leading "=", an extended glob).
bool UnquotedExpands(const shellsyntax::Word* word);

// Splits a value at runs of space, tab and newline (no empty fields).
Fields SplitFields(std::string_view value);

}  // namespace tovra::shellwords
