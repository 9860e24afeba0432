#include "internal/crypto/ed25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <memory>

#include "internal/crypto/random.h"

namespace tovra::crypto {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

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
  if (seed.size() != kEd25519SeedSize) return Fail(Errorf("ed25519: bad private key length: {}", seed.size()));
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, U(seed), seed.size()));
  if (!key) {
    ERR_clear_error();
    return Fail(Error("ed25519: cannot load private key"));
  }
  std::string pub(kEd25519PublicKeySize, '\0');
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 ||
      len != kEd25519PublicKeySize) {
    ERR_clear_error();
    return Fail(Error("ed25519: cannot compute public key"));
  }
  return pub;
}

Result<std::string> Ed25519Sign(std::string_view seed, std::string_view message) {
  if (seed.size() != kEd25519SeedSize) return Fail(Errorf("ed25519: bad private key length: {}", seed.size()));
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, U(seed), seed.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::string sig(kEd25519SignatureSize, '\0');
  std::size_t len = sig.size();
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, U(message), message.size()) != 1 ||
      len != kEd25519SignatureSize) {
    ERR_clear_error();
    return Fail(Error("ed25519: signing failed"));
  }
  return sig;
}

bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, U(public_key), public_key.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), U(signature), signature.size(), U(message), message.size()) == 1;
  ERR_clear_error();
  return ok;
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
