#include "internal/crypto/ed25519.h"

#include <sodium.h>

#include "internal/crypto/random.h"

namespace tovra::crypto {
namespace {

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// libsodium's 64-byte secret key (seed || public key), wiped on scope exit.
struct SodiumSecretKey {
  unsigned char pk[crypto_sign_ed25519_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_ed25519_SECRETKEYBYTES];
  ~SodiumSecretKey() { sodium_memzero(sk, sizeof sk); }
};

}  // namespace

Result<Secret> GenerateEd25519Seed() { return RandomBytes(kEd25519SeedSize); }

Result<std::string> Ed25519PublicFromSeed(std::string_view seed) {
  if (!SodiumReady()) return Fail(Error("ed25519: libsodium failed to initialise"));
  if (seed.size() != kEd25519SeedSize) return Fail(Errorf("ed25519: bad private key length: {}", seed.size()));
  SodiumSecretKey key;
  crypto_sign_ed25519_seed_keypair(key.pk, key.sk, U(seed));
  return std::string(reinterpret_cast<const char*>(key.pk), sizeof key.pk);
}

// libsodium rather than OpenSSL's EVP interface: the provider look-ups of a
// raw-key EVP_PKEY cost several times the signature itself.
Result<std::string> Ed25519Sign(std::string_view seed, std::string_view message) {
  if (!SodiumReady()) return Fail(Error("ed25519: libsodium failed to initialise"));
  if (seed.size() != kEd25519SeedSize) return Fail(Errorf("ed25519: bad private key length: {}", seed.size()));
  SodiumSecretKey key;
  crypto_sign_ed25519_seed_keypair(key.pk, key.sk, U(seed));
  std::string sig(kEd25519SignatureSize, '\0');
  if (crypto_sign_ed25519_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr, U(message), message.size(),
                                   key.sk) != 0) {
    return Fail(Error("ed25519: signing failed"));
  }
  return sig;
}

bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (!SodiumReady()) return false;
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  return crypto_sign_ed25519_verify_detached(U(signature), U(message), message.size(), U(public_key)) == 0;
}

Result<std::string> Ed25519phSign(std::string_view seed, std::string_view message) {
  if (!SodiumReady()) return Fail(Error("ed25519ph: libsodium failed to initialise"));
  if (seed.size() != kEd25519SeedSize) return Fail(Errorf("ed25519: bad private key length: {}", seed.size()));
  SodiumSecretKey key;
  crypto_sign_ed25519_seed_keypair(key.pk, key.sk, U(seed));
  crypto_sign_ed25519ph_state state;
  crypto_sign_ed25519ph_init(&state);
  crypto_sign_ed25519ph_update(&state, U(message), message.size());
  std::string sig(kEd25519SignatureSize, '\0');
  int rc = crypto_sign_ed25519ph_final_create(&state, reinterpret_cast<unsigned char*>(sig.data()), nullptr, key.sk);
  sodium_memzero(&state, sizeof state);
  if (rc != 0) return Fail(Error("ed25519ph: signing failed"));
  return sig;
}

bool Ed25519phVerify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (!SodiumReady()) return false;
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  crypto_sign_ed25519ph_state state;
  crypto_sign_ed25519ph_init(&state);
  crypto_sign_ed25519ph_update(&state, U(message), message.size());
  return crypto_sign_ed25519ph_final_verify(&state, U(signature), U(public_key)) == 0;
}

}  // namespace tovra::crypto
