#include "internal/packwire/verify.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "internal/crypto/ed25519.h"
#include "internal/crypto/hex.h"
#include "internal/packwire/pack_keys.h"
#include "internal/textfmt/quote.h"

namespace tovra::packwire {
namespace {

constexpr std::string_view kDigestPrefix = "sha256:";

std::string Sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string Sha512(std::string_view data) {
  std::string out(SHA512_DIGEST_LENGTH, '\0');
  ::SHA512(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

Result<std::string> DecodePackSignature(std::string_view signature_b64) {
  if (signature_b64.empty()) return Fail(Error(kErrNoSignature));
  auto raw = crypto::Base64Decode(signature_b64);
  if (!raw) {
    return Fail(WrapAs(raw.error(), fmt::format("packwire: pack signature is not valid base64: {}", raw.error())));
  }
  if (raw->size() != crypto::kEd25519SignatureSize) {
    return Fail(fmt::format("packwire: pack signature is {} bytes, want {}", raw->size(),
                            crypto::kEd25519SignatureSize));
  }
  return raw;
}

Result<const PackVerifyKey*> SelectPackVerifyKey(const std::vector<PackVerifyKey>& keys, std::string_view key_id) {
  if (keys.empty()) {
    // The set is compiled in and checked at start-up; no input reaches this.
    std::fputs("packwire: the embedded pack verify key set is empty\n", stderr);
    std::fflush(stderr);
    std::abort();
  }
  if (keys.size() == 1) return &keys.front();
  if (key_id.empty()) return Fail(Error(kErrNoSigningKeyID));
  for (const PackVerifyKey& k : keys) {
    if (k.id == key_id) return &k;
  }
  return Fail(WrapAs(Error(kErrUnknownSigningKeyID),
                     fmt::format("{} (kid {})", kErrUnknownSigningKeyID.text, textfmt::QuoteText(key_id))));
}

// SHA-512 of the body: the message Ed25519ph pre-hashes once more.
std::string PackPrehashInput(std::string_view body) { return Sha512(body); }

bool VerifyUnder(const PackVerifyKey& key, std::string_view prehash_input, std::string_view signature) {
  return crypto::Ed25519phVerify(key.public_key, prehash_input, signature);
}

Result<std::string> ResolveWithKeySet(const std::vector<PackVerifyKey>& keys, std::string_view body,
                                      std::string_view signature_b64, std::string_view key_id) {
  auto sig = DecodePackSignature(signature_b64);
  if (!sig) return Fail(sig.error());
  auto key = SelectPackVerifyKey(keys, key_id);
  if (!key) return Fail(key.error());
  if (!VerifyUnder(**key, PackPrehashInput(body), *sig)) {
    Error cause("ed25519ph: signature does not verify");
    return Fail(WrapAs(cause, fmt::format("packwire: pack signature does not verify against the pinned pack key "
                                          "(Ed25519ph over SHA-512(SHA-512(body))): {} — wrong key, tampered body, "
                                          "wrong signing convention, or a signature over different bytes; refusing",
                                          cause)));
  }
  return (*key)->id;
}

}  // namespace

Status VerifyDigest(std::string_view body, std::string_view digest_pointer) {
  if (digest_pointer.size() < kDigestPrefix.size() || !digest_pointer.starts_with(kDigestPrefix)) {
    return Fail(fmt::format("packwire: digest {} lacks the {} algorithm prefix", textfmt::QuoteText(digest_pointer),
                            textfmt::QuoteText(kDigestPrefix)));
  }
  const std::string computed = std::string(kDigestPrefix) + crypto::HexEncode(Sha256(body));
  // Every byte is compared, so the time taken tells nothing of where the
  // first difference lies.
  unsigned diff = computed.size() == digest_pointer.size() ? 0 : 1;
  const std::size_t n = std::min(computed.size(), digest_pointer.size());
  for (std::size_t i = 0; i < n; ++i) {
    diff |= static_cast<unsigned char>(computed[i]) ^ static_cast<unsigned char>(digest_pointer[i]);
  }
  if (diff != 0) {
    return Fail(fmt::format("packwire: digest mismatch — served bytes hash to {}, pointer claims {}; refusing a "
                            "pack whose bytes do not match its identity",
                            computed, digest_pointer));
  }
  return {};
}

Status VerifySignature(std::string_view body, std::string_view signature_b64, std::string_view key_id) {
  auto kid = VerifySignatureKID(body, signature_b64, key_id);
  if (!kid) return Fail(kid.error());
  return {};
}

Result<std::string> VerifySignatureKID(std::string_view body, std::string_view signature_b64,
                                       std::string_view key_id) {
  auto keys = PackVerifyKeySet();
  if (!keys) return Fail(keys.error());
  return ResolveWithKeySet(*keys, body, signature_b64, key_id);
}

Result<std::string> VerifyPersistedSignature(std::string_view body, std::string_view signature_b64,
                                             std::string_view recorded_key_id) {
  auto keys = PackVerifyKeySet();
  if (!keys) return Fail(keys.error());
  if (!recorded_key_id.empty() || keys->size() <= 1) {
    return ResolveWithKeySet(*keys, body, signature_b64, recorded_key_id);
  }
  auto sig = DecodePackSignature(signature_b64);
  if (!sig) return Fail(sig.error());
  const std::string prehash_input = PackPrehashInput(body);
  for (const PackVerifyKey& k : *keys) {
    if (VerifyUnder(k, prehash_input, *sig)) return k.id;
  }
  return Fail(fmt::format(
      "packwire: persisted pack signature (no recorded kid) verifies against none of the {} embedded pack keys; "
      "refusing",
      keys->size()));
}

}  // namespace tovra::packwire
