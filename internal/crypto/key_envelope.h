// The envelope in which the device key's private half is stored:
//   TOVRA-ENC-V2:<salt 32 B>:<nonce 12 B>:<tag 16 B>:<ciphertext>
// (lowercase hex parts), AES-256-GCM without associated data under
// scrypt(passphrase, salt, N = 2^17, r = 8, p = 1, 32 bytes). V1 envelopes
// (N = 2^14) are read, never written. Each seal or open costs one scrypt
// derivation (~128 MiB, about a second): callers open the key once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/crypto/secret.h"
#include "internal/errors/error.h"

namespace tovra::crypto {

inline constexpr std::string_view kEnvelopeTagV1 = "TOVRA-ENC-V1";
inline constexpr std::string_view kEnvelopeTagV2 = "TOVRA-ENC-V2";
inline constexpr uint64_t kEnvelopeScryptNV1 = 16384;
inline constexpr uint64_t kEnvelopeScryptNV2 = 131072;

// The envelope of private_pem under passphrase. Failures of the random
// source, scrypt or the cipher are returned unchanged.
Result<std::string> EncryptPrivateKey(std::string_view private_pem, std::string_view passphrase);

// The opened plaintext, or nullopt for every failure (wrong passphrase,
// damaged envelope, other tag): the caller cannot tell them apart.
std::optional<Secret> DecryptPrivateKey(std::string_view envelope, std::string_view passphrase);

// Longer than 12 bytes and beginning with "TOVRA-ENC-V1:" or "TOVRA-ENC-V2:".
bool IsEncryptedKey(std::string_view key_file_text);

// Tests only: the scrypt N used for V2 envelopes, both for sealing and
// opening (0 restores 2^17). Returns the previous value. Not thread-safe.
uint64_t SetV2ScryptNForTest(uint64_t n);

// Seals with the given tag and N, for tests of the V1 reader.
Result<std::string> SealEnvelopeForTest(std::string_view tag, uint64_t n, std::string_view private_pem,
                                        std::string_view passphrase);

}  // namespace tovra::crypto
