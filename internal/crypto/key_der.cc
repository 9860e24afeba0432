#include "internal/crypto/key_der.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "internal/crypto/ed25519.h"

namespace tovra::crypto {
namespace {

// RFC 8410: PrivateKeyInfo { version 0, AlgorithmIdentifier { id-Ed25519 },
// OCTET STRING { OCTET STRING seed } } and SubjectPublicKeyInfo { id-Ed25519, BIT STRING key }.
constexpr unsigned char kPkcs8Prefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                          0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr unsigned char kSpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b,
                                         0x65, 0x70, 0x03, 0x21, 0x00};

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct P8Deleter {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

// The names the messages give the key types.
std::string TypeName(int id, bool is_private) {
  const char* suffix = is_private ? " private key" : " public key";
  switch (id) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
      return std::string("RSA") + suffix;
    case EVP_PKEY_EC:
      return std::string("ECDSA") + suffix;
    case EVP_PKEY_ED25519:
      return std::string("Ed25519") + suffix;
    case EVP_PKEY_X25519:
      return std::string("X25519") + suffix;
    case EVP_PKEY_DSA:
      return std::string("DSA") + suffix;
    default:
      return std::string("unknown") + suffix;
  }
}

}  // namespace

Secret MarshalEd25519Pkcs8(std::string_view seed) {
  std::string der(reinterpret_cast<const char*>(kPkcs8Prefix), sizeof kPkcs8Prefix);
  der.append(seed);
  return Secret(std::move(der));
}

std::string MarshalEd25519Spki(std::string_view public_key) {
  std::string der(reinterpret_cast<const char*>(kSpkiPrefix), sizeof kSpkiPrefix);
  der.append(public_key);
  return der;
}

Result<ParsedPrivateKey> ParsePkcs8(std::string_view der) {
  // The form this program writes is parsed directly: OpenSSL's generic
  // decoder costs far more than the signature itself.
  if (der.size() == sizeof kPkcs8Prefix + kEd25519SeedSize &&
      der.substr(0, sizeof kPkcs8Prefix) == std::string_view(reinterpret_cast<const char*>(kPkcs8Prefix), sizeof kPkcs8Prefix)) {
    ParsedPrivateKey out;
    out.is_ed25519 = true;
    out.type_name = TypeName(EVP_PKEY_ED25519, true);
    out.seed = Secret(der.substr(sizeof kPkcs8Prefix));
    return out;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Deleter> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) {
    ERR_clear_error();
    return Fail(Error("x509: failed to parse private key: not a PKCS#8 PrivateKeyInfo"));
  }
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Fail(Error("x509: trailing data after PKCS#8 private key"));
  }
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKCS82PKEY(info.get()));
  if (!key) {
    ERR_clear_error();
    return Fail(Error("x509: failed to parse private key: unsupported or malformed key"));
  }
  ParsedPrivateKey out;
  int id = EVP_PKEY_get_base_id(key.get());
  out.type_name = TypeName(id, true);
  if (id == EVP_PKEY_ED25519) {
    std::string seed(kEd25519SeedSize, '\0');
    std::size_t len = seed.size();
    if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed.data()), &len) != 1 ||
        len != kEd25519SeedSize) {
      ERR_clear_error();
      Wipe(seed);
      return Fail(Error("x509: failed to parse private key: bad ed25519 key"));
    }
    out.is_ed25519 = true;
    out.seed = Secret(std::move(seed));
  }
  return out;
}

Result<ParsedPublicKey> ParseSpki(std::string_view der) {
  if (der.size() == sizeof kSpkiPrefix + kEd25519PublicKeySize &&
      der.substr(0, sizeof kSpkiPrefix) == std::string_view(reinterpret_cast<const char*>(kSpkiPrefix), sizeof kSpkiPrefix)) {
    ParsedPublicKey out;
    out.is_ed25519 = true;
    out.type_name = TypeName(EVP_PKEY_ED25519, false);
    out.raw = std::string(der.substr(sizeof kSpkiPrefix));
    return out;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) {
    ERR_clear_error();
    return Fail(Error("x509: failed to parse public key: not a SubjectPublicKeyInfo of a known key type"));
  }
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Fail(Error("x509: trailing data after ASN.1 of public-key"));
  }
  ParsedPublicKey out;
  int id = EVP_PKEY_get_base_id(key.get());
  out.type_name = TypeName(id, false);
  if (id == EVP_PKEY_ED25519) {
    std::string raw(kEd25519PublicKeySize, '\0');
    std::size_t len = raw.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &len) != 1 ||
        len != kEd25519PublicKeySize) {
      ERR_clear_error();
      return Fail(Error("x509: failed to parse public key: bad ed25519 key"));
    }
    out.is_ed25519 = true;
    out.raw = std::move(raw);
  }
  return out;
}

}  // namespace tovra::crypto
