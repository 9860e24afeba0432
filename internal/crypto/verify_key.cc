#include "internal/crypto/verify_key.h"

#include "internal/crypto/ed25519.h"
#include "internal/crypto/hex.h"
#include "internal/crypto/key_der.h"
#include "internal/crypto/pem.h"
#include "internal/textfmt/quote.h"

namespace tovra::crypto::verifykey {

Result<std::string> ParsePEM(std::string_view pem) {
  auto block = DecodePem(pem);
  if (!block) return Fail(Error("verifykey: no PEM block found"));
  if (block->type != "PUBLIC KEY") {
    return Fail(Errorf("verifykey: PEM block is {}, want \"PUBLIC KEY\"", textfmt::QuoteText(block->type)));
  }
  auto parsed = ParseSpki(block->bytes);
  if (!parsed) return Fail(Wrap(parsed.error(), "verifykey: parse PKIX public key"));
  if (!parsed->is_ed25519 || parsed->raw.size() != kEd25519PublicKeySize) {
    return Fail(Errorf("verifykey: PEM holds a {}, want a 32-byte ed25519 public key", parsed->type_name));
  }
  return parsed->raw;
}

Result<std::string> Load(std::string_view pem, std::string_view name) {
  auto raw = ParsePEM(pem);
  if (!raw) {
    return Fail(WrapAs(raw.error(), fmt::format("verifykey: embedded {} is not an ed25519 public key: {}", name,
                                                raw.error())));
  }
  return raw;
}

Result<std::string> MustBase64(std::string_view pem, std::string_view name) {
  auto raw = Load(pem, name);
  if (!raw) return Fail(raw.error());
  return Base64Encode(*raw);
}

}  // namespace tovra::crypto::verifykey
