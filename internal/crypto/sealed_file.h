// The sealed-file format of the CA's private key: nonce (12 bytes), the
// AES-256-GCM ciphertext, the tag (16 bytes); no header, no associated data.
// A sealed file is 28 bytes longer than its plaintext and gets a fresh nonce
// on every write.
#pragma once

#include <string_view>

#include "internal/crypto/secret.h"
#include "internal/errors/error.h"

namespace tovra::crypto {

inline constexpr long kSealedFileReadCap = 1048576;

// Seals plaintext under the 32-byte key and writes it with WriteSecretAtomic
// (owner-only, atomic, flushed). Errors: "create cipher: ...",
// "generate nonce: ...", or the writer's.
Status EncryptAndWrite(std::string_view path, std::string_view plaintext, std::string_view key);

// Reads (no link following, 1 MiB cap) and opens a sealed file. Errors: the
// read error unchanged, "encrypted CA key file is too short",
// "decrypt failed: <cause>" (wrong key or altered file).
Result<Secret> ReadAndDecrypt(std::string_view path, std::string_view key);

}  // namespace tovra::crypto
