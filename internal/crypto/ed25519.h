// Ed25519 over raw keys (RFC 8032), pure and pre-hashed (Ed25519ph), through
// libsodium. A private key here is the 32-byte seed of RFC 8032 ("SECRET
// KEY" in its test vectors).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/crypto/secret.h"
#include "internal/errors/error.h"

namespace tovra::crypto {

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

// A new seed from the secure random source.
Result<Secret> GenerateEd25519Seed();
// The 32-byte public key of a seed.
Result<std::string> Ed25519PublicFromSeed(std::string_view seed);

// Pure Ed25519 (no context, no pre-hash): the 64-byte signature.
Result<std::string> Ed25519Sign(std::string_view seed, std::string_view message);
// False for a key or signature of the wrong size and for a signature that
// does not verify.
bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature);

// Ed25519ph (SHA-512 pre-hash, empty context).
Result<std::string> Ed25519phSign(std::string_view seed, std::string_view message);
bool Ed25519phVerify(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace tovra::crypto
