// Checks that a served pack body is the one its digest pointer names and
// that the pinned pack-signing key signed exactly those bytes: Ed25519ph
// (empty context) over SHA-512 of the body, so the verifier's own pre-hash
// makes the signed value SHA-512(SHA-512(body)). Callers run VerifyDigest,
// then a signature check, then DecodePack, and keep their prior pack on any
// error. Pure over the arguments and the pinned key set; any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::packwire {

// No signature was supplied: callers tell an unsigned pack from a forged one
// by this identity.
inline constexpr Sentinel kErrNoSignature{"packwire: no pack signature supplied"};
// Key selection with several pinned keys.
inline constexpr Sentinel kErrNoSigningKeyID{
    "packwire: pack signature carries no signing key id (X-Tovra-Pack-Signing-Key-Id) and this build pins more "
    "than one pack key; refusing"};
inline constexpr Sentinel kErrUnknownSigningKeyID{
    "packwire: pack signing key id is not in this build's embedded pack key set; refusing"};

// The pointer must be "sha256:" and the 64 lower-case hex digits of the
// body's SHA-256; compared over every byte.
Status VerifyDigest(std::string_view body, std::string_view digest_pointer);

// The base64 signature over the body under the key the served key id
// selects (with one pinned key, that key whatever the id says).
Status VerifySignature(std::string_view body, std::string_view signature_b64, std::string_view key_id);
// The same, returning the id of the pinned key that verified.
Result<std::string> VerifySignatureKID(std::string_view body, std::string_view signature_b64,
                                       std::string_view key_id);
// For a pack adopted earlier: the key id recorded then (empty for records
// that hold none, in which case every pinned key is tried in order).
Result<std::string> VerifyPersistedSignature(std::string_view body, std::string_view signature_b64,
                                             std::string_view recorded_key_id);

}  // namespace tovra::packwire
