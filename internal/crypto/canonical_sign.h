// The signing form of signed records: the canonical text of a flat JSON
// object, its SHA-256, and Ed25519 signatures over PEM keys. Stored
// signatures depend on every byte of this form, so it is fixed:
//
//   - top-level keys sorted by their bytes, no white space;
//   - top-level text is written without HTML escaping, every other kind goes
//     through the general JSON encoding (json::Writer, HTML-escaped, nested
//     keys sorted), so "<" stays "<" at the top and becomes \u003c inside;
//   - a top-level double that is integral and within int64 is written as that
//     integer (1.0 -> 1, -0.0 -> 0); other finite doubles, including integral
//     ones of magnitude 2^63 or more, in the shortest float form; NaN and infinities
//     are refused.
//
// This is not the event-hash form of internal/canon. Pure functions; safe
// from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "internal/errors/error.h"
#include "internal/json/document.h"
#include "internal/json/writer.h"

namespace tovra::crypto {

// One top-level value of a canonical map.
class CanonicalValue {
 public:
  // Writes a value with the general JSON encoding; a failure goes through
  // Writer::SetError.
  using Encoder = std::function<void(json::Writer&)>;

  CanonicalValue() = default;  // null
  CanonicalValue(std::nullptr_t) {}
  CanonicalValue(bool v) : v_(v) {}
  CanonicalValue(int v) : v_(int64_t{v}) {}
  CanonicalValue(int64_t v) : v_(v) {}
  CanonicalValue(double v) : v_(v) {}
  CanonicalValue(std::string v) : v_(std::move(v)) {}
  CanonicalValue(std::string_view v) : v_(std::string(v)) {}
  CanonicalValue(const char* v) : v_(std::string(v)) {}

  // Any other kind (nested objects, arrays, records, other integer widths):
  // written by the encoder with the general encoding.
  static CanonicalValue Encoded(Encoder encode);
  // An optional text: null when absent, else an HTML-escaped JSON string.
  static CanonicalValue OptionalText(const std::optional<std::string>& v);
  // An optional integer: null or its digits.
  static CanonicalValue OptionalInt(const std::optional<int64_t>& v);
  // A byte array: standard Base64 with padding in a JSON string.
  static CanonicalValue Bytes(std::string_view bytes);

  using Storage = std::variant<std::monostate, bool, int64_t, double, std::string, Encoder>;
  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

// std::map keeps keys in byte order.
using CanonicalMap = std::map<std::string, CanonicalValue, std::less<>>;

// The canonical text of the map ("{}" when empty). Errors:
// "marshal key %q: <cause>", "marshal value for key %q: <cause>" (the cause
// is the JSON writer's, e.g. "json: unsupported value: NaN").
Result<std::string> Canonicalize(const CanonicalMap& map);

// A map read back from a JSON object the way a generic decoder holds it:
// numbers as doubles, strings as text, true/false/null, nested arrays and
// objects encoded again with their numbers as doubles and their keys sorted
// (a duplicated key keeps its last value). Fails when v is not an object or a
// number is beyond the double range.
Result<CanonicalMap> CanonicalMapFromJson(const json::Value& v);

// One text as a JSON string without HTML escaping (no trailing newline).
std::string MarshalStringNoHTMLEscape(std::string_view text);

// 64 lowercase hex characters of the SHA-256 of the text's bytes.
std::string SHA256Hex(std::string_view text);

// The pure Ed25519 signature of message under the first PEM block of
// private_key_pem (label ignored, PKCS#8 inside), as 128 lowercase hex
// characters. Errors: "failed to decode PEM block", "parse private key: ...",
// "key is not Ed25519".
Result<std::string> SignData(std::string_view message, std::string_view private_key_pem);

// Whether signature_hex (either case) is a valid signature of message under
// the first PEM block of public_key_pem (SubjectPublicKeyInfo). A signature
// that decodes to other than 64 bytes or does not verify is false without an
// error. Errors: "failed to decode PEM block", "parse public key: ...",
// "key is not Ed25519", "decode signature hex: ...".
Result<bool> VerifySignature(std::string_view message, std::string_view signature_hex,
                             std::string_view public_key_pem);

}  // namespace tovra::crypto
