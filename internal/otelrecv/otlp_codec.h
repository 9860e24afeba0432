// The two OTLP/HTTP body encodings: the protocol-buffer binary form and the
// JSON mapping (unknown fields ignored, after the lone-surrogate repair and
// the rewrite of hexadecimal trace and span ids, which the JSON mapping
// would read as base64), and gzip bodies inflated within a bound.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "internal/errors/error.h"

namespace tovra::otelrecv {

enum class Encoding : std::uint8_t { kUnsupported = 0, kProtobuf = 1, kJSON = 2 };
enum class Coding : std::uint8_t { kUnsupported = 0, kIdentity = 1, kGzip = 2 };

// The deepest message nesting either decoder accepts.
inline constexpr int kRecursionLimit = 100;

inline constexpr Sentinel kErrInflatesPastLimit{"the gzip body inflates past the body limit"};

// "application/x-protobuf" or "application/json" (parameters ignored, type
// compared in lower case); anything else unsupported.
Encoding EncodingOf(std::string_view content_type);
std::string_view ContentTypeOf(Encoding e);
// The success body: empty for protobuf, "{}" for JSON.
std::string_view SuccessBody(Encoding e);

// Every Content-Encoding value joined with ", " by the caller. Identity
// tokens and empty ones are skipped; one gzip or x-gzip token makes gzip;
// anything else, or a second coding, is unsupported.
Coding CodingOf(std::string_view joined_values);

// Inflates body (concatenated members read as one stream); more than limit
// bytes out fails with kErrInflatesPastLimit.
Result<std::string> GunzipBounded(std::string_view body, std::size_t limit);

// Each lone UTF-16 surrogate escape becomes \ufffd; a body without one comes
// back unchanged.
std::string ReplaceLoneSurrogates(std::string_view json);
// The value of every traceId, spanId and parentSpanId member (and their
// snake-case names) that is an even-length hexadecimal text, as base64.
std::string RewriteHexIDs(std::string_view json);

// Decodes body into msg (cleared first) with the nesting bound.
Status Unmarshal(Encoding e, std::string_view body, google::protobuf::Message& msg);
Result<std::string> Marshal(Encoding e, const google::protobuf::Message& msg);

}  // namespace tovra::otelrecv
