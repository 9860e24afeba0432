// The device signing key: the machine's one Ed25519 key pair, kept in
// <data>/keys as tovra.key (the private half, enveloped under the signing
// passphrase) and tovra.pub (the public half as PEM). It signs audit rows,
// device assertions, approval decisions and evidence bundles.
//
// A key file that is empty, corrupt or does not match its public half is an
// error, never a reason to sign nothing or to make a new identity. Loading
// costs one scrypt derivation: load once and keep the KeyPair.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/crypto/secret.h"
#include "internal/errors/error.h"

namespace tovra::crypto {

inline constexpr long kKeyFileReadCap = 1048576;

// The environment as the key store reads it (TOVRA_PASSPHRASE); tests inject
// their own. nullopt: not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
const EnvLookup& ProcessEnv();

std::string KeyDir(std::string_view data_dir);       // <data>/keys
std::string PrivateKeyPath(std::string_view data_dir);  // <data>/keys/tovra.key
std::string PublicKeyPath(std::string_view data_dir);   // <data>/keys/tovra.pub

// The loaded pair: the public key PEM and the opened private key PEM.
struct KeyPair {
  std::string public_key;
  Secret private_key;
};

// The passphrase derived from the machine seed: 64 lowercase hex characters
// of HKDF-SHA256(seed) under fixed labels. Seed errors are returned unchanged.
Result<Secret> DeriveSigningPassphrase(std::string_view data_dir);

// A non-empty TOVRA_PASSPHRASE, else the derived passphrase. When derivation
// fails a warning is emitted and "cannot derive the signing-key passphrase
// from the machine seed (TOVRA_PASSPHRASE is unset, ...): <cause>" returned.
Result<Secret> ResolveSigningPassphraseE(std::string_view data_dir, const EnvLookup& env = ProcessEnv());
// The same with the error dropped: empty when no passphrase is available.
Secret ResolveSigningPassphrase(std::string_view data_dir, const EnvLookup& env = ProcessEnv());

// A new pair from the secure random source, PEM-encoded ("PUBLIC KEY",
// "PRIVATE KEY" with the RFC 8410 PKCS#8 form).
Result<KeyPair> GenerateKeyPair();

// The public key PEM of a private key PEM (first block, any label). Errors:
// "private key is not PEM", "parse private key: ...",
// "private key is %T, want ed25519".
Result<std::string> PublicKeyPEMFromPrivate(std::string_view private_pem);

// State of tovra.key at rest: "absent", "unreadable", "encrypted", "corrupt"
// or "plaintext"; repairable only for "plaintext" with a valid machine seed.
struct KeyStateAtRest {
  std::string state;
  bool repairable = false;
};
KeyStateAtRest SigningKeyStateAtRest(std::string_view data_dir);

// Whether <data>/.machine-seed, else <data>/ca/.machine-seed, reads and is 32 bytes.
bool EncryptionSeedAvailable(std::string_view data_dir);

// Writes tovra.key (enveloped when passphrase is not empty) and then
// tovra.pub, both atomically and owner-only, after checking that the two
// halves belong together. The first failure is returned.
Status SaveKeyPair(std::string_view data_dir, std::string_view public_pem, std::string_view private_pem,
                   std::string_view passphrase);

// The pair, nullopt when tovra.key does not exist, or an error: a link or
// oversized file, an empty or corrupt key, "private key is encrypted; provide
// a passphrase with TOVRA_PASSPHRASE", "wrong passphrase — could not decrypt
// private key", or halves that do not match. A missing tovra.pub is rebuilt
// from the private key (with a warning). A plaintext key loads with a
// once-per-process warning.
Result<std::optional<KeyPair>> LoadKeyPair(std::string_view data_dir, std::string_view passphrase,
                                           const EnvLookup& env = ProcessEnv());

// LoadKeyPair, or with no key and a non-empty passphrase a new pair created
// and saved (with the "generating a NEW signing identity" warning). Never
// writes over an existing key file; with no passphrase it writes nothing.
Result<KeyPair> EnsureKeyPair(std::string_view data_dir, std::string_view passphrase,
                              const EnvLookup& env = ProcessEnv());

// Tests only: re-arms the once-per-process plaintext warning.
void ResetPlaintextWarningForTest();

}  // namespace tovra::crypto
