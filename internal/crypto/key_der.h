// DER encodings of Ed25519 keys (RFC 8410): the private key as PKCS#8
// carrying the 32-byte seed, the public key as a SubjectPublicKeyInfo.
// Parsing accepts any key type OpenSSL reads, so callers can name the type
// they found (the key type names of the messages, such as "RSA public key").
#pragma once

#include <string>
#include <string_view>

#include "internal/crypto/secret.h"
#include "internal/errors/error.h"

namespace tovra::crypto {

// 48 bytes: the RFC 8410 PrivateKeyInfo of the seed.
Secret MarshalEd25519Pkcs8(std::string_view seed);
// 44 bytes: the SubjectPublicKeyInfo of a 32-byte public key.
std::string MarshalEd25519Spki(std::string_view public_key);

struct ParsedPrivateKey {
  bool is_ed25519 = false;
  std::string type_name;  // "Ed25519 private key", "RSA private key", ...
  Secret seed;            // set only for Ed25519
};
// A PKCS#8 PrivateKeyInfo; a parse failure names the reason
// ("asn1: structure error: ..."-like text from the parser).
Result<ParsedPrivateKey> ParsePkcs8(std::string_view der);

struct ParsedPublicKey {
  bool is_ed25519 = false;
  std::string type_name;  // "Ed25519 public key", "RSA public key", ...
  std::string raw;        // the 32 bytes, set only for Ed25519
};
Result<ParsedPublicKey> ParseSpki(std::string_view der);

}  // namespace tovra::crypto
