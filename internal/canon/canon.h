// The canonical byte form of a JSON document, for hashing: equal content
// gives equal bytes whatever the key order, white space, escaping or number
// notation of the input.
//
// The output follows the JSON Canonicalization Scheme (RFC 8785): members
// sorted by the UTF-16 code units of their keys, numbers in ECMAScript form,
// minimal string escaping, no white space. The input side is stricter than
// that scheme: invalid UTF-8, unpaired surrogate escapes, duplicate keys
// (also when they differ only in escaping), integer literals that a double
// cannot hold exactly, numbers beyond the double range, nesting deeper than
// 200 containers and anything after the top-level value are refused.
// Messages name the top-level member under which a fault lies
// (" at $.key") and give lengths of offending keys and literals, never
// their text. On any error no output is returned.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/json/writer.h"

namespace tovra::canon {

// The name under which hashes of this form are recorded.
inline constexpr std::string_view kSchemaName = "canon-0";
// Containers may nest this many levels.
inline constexpr int kMaxDepth = 200;

Result<std::string> CanonicalizeBytes(std::string_view input);

// 64 lower-case hexadecimal digits of the SHA-256 of CanonicalizeBytes(input).
Result<std::string> HashBytes(std::string_view input);

// Writes a value's JSON form (its encoder: member order, omitted empty
// fields); a failure goes through Writer::SetError.
using Encoder = std::function<void(json::Writer&)>;

// The canonical form of the value that encode writes. An encoding failure is
// "canon: marshal: <error>".
Result<std::string> Canonicalize(const Encoder& encode);

// 64 lower-case hexadecimal digits of the SHA-256 of Canonicalize(encode).
Result<std::string> EventHash(const Encoder& encode);

// Whether key a sorts before key b: UTF-16 code units compared as unsigned
// numbers, a prefix first (both keys valid UTF-8).
bool LessUtf16(std::string_view a, std::string_view b);

// The ECMAScript text of a finite double: "0" for both zeros, else the
// shortest round-trip digits, in exponent form ("1e+21", "1.5e-7") when the
// magnitude is at least 1e21 or below 1e-6.
std::string EsNumber(double x);

}  // namespace tovra::canon
