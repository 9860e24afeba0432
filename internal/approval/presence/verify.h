// The signature checks of user-presence proofs and the parsers of the public
// key encodings a tray helper may enrol.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::approval::presence {

inline constexpr Sentinel kErrUnknownAlgorithm{"presence: unknown algorithm"};
inline constexpr Sentinel kErrUnusableKey{"presence: unusable public key"};
inline constexpr Sentinel kErrEmptySignature{"presence: empty signature"};
inline constexpr Sentinel kErrSignatureTooLarge{"presence: signature larger than 1 KiB"};
inline constexpr Sentinel kErrSignatureInvalid{"presence: signature does not verify"};

inline constexpr std::size_t kMaxSignature = 1024;
inline constexpr int kMinRSABits = 2048;

// The allow message the tray helper signs: the tag, one zero byte, the request
// id, the 32 challenge bytes.
std::string Message(std::string_view request_id, std::string_view challenge);

// "ES256": a 65-byte uncompressed P-256 point or a DER SubjectPublicKeyInfo of
// a P-256 key. "RS256": a DER SubjectPublicKeyInfo of an RSA key, else a DER
// PKCS #1 RSAPublicKey, modulus of at least 2048 bits.
Status ValidateKey(std::string_view alg, std::string_view key);

Status Verify(std::string_view alg, std::string_view key, std::string_view sig, std::string_view message);
Status VerifyES256(std::string_view key, std::string_view sig, std::string_view message);
Status VerifyRS256(std::string_view key, std::string_view sig, std::string_view message);

// "windows_hello" for RS256, "se_user_presence" otherwise.
std::string_view MethodFor(std::string_view alg);

}  // namespace tovra::approval::presence
