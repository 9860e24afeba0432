// Redaction of YAML reader errors. A reader error may quote the offending
// configuration text; every value it quotes is shown only through
// configtext::Show, while quoted names the caller knows to be harmless (key
// names) stay readable. Stateless, safe from any thread.
//
// The reader's messages are expected in two forms: type mismatches as
//   line N: cannot decode TAG `VALUE` into TARGET
// (values over 10 bytes already shortened to 7 bytes and "..."), and other
// errors that quote values in double, back or single quotes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::yamlredact {

// Answers true for a quoted text that may stay readable. An empty function
// keeps nothing beyond the texts of 0 or 1 byte.
using KeepFunc = std::function<bool(std::string_view)>;

// A redacted copy of a YAML reader error. A type error (or an error wrapping
// one) becomes a new type error with each message passed through Text, in
// order; any other error becomes a new plain error with its text passed
// through Text. The result never wraps the given error.
tovra::Error Error(const tovra::Error& err, const KeepFunc& keep = {});
// No error gives no error.
std::optional<tovra::Error> Error(const std::optional<tovra::Error>& err, const KeepFunc& keep = {});

// One redacted message.
std::string Text(std::string_view message, const KeepFunc& keep = {});

// The redaction of the value quoted in a type-mismatch line: a 10-byte value
// ending in "..." is the reader's shortened form of a longer value and becomes
// "<more than 10 bytes, not shown>"; any other value becomes configtext::Show.
std::string ErrorValue(std::string_view value);

// The tag when it is one of the standard YAML tags, else "a custom tag".
std::string TagName(std::string_view tag);

}  // namespace tovra::yamlredact
