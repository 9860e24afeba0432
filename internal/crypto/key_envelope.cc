#include "internal/crypto/key_envelope.h"

#include <atomic>
#include <vector>

#include "internal/crypto/aes_gcm.h"
#include "internal/crypto/hex.h"
#include "internal/crypto/random.h"
#include "internal/crypto/scrypt.h"

namespace tovra::crypto {
namespace {

constexpr std::size_t kSaltSize = 32;
constexpr uint32_t kScryptR = 8;
constexpr uint32_t kScryptP = 1;

std::atomic<uint64_t>& V2N() {
  static std::atomic<uint64_t> n{kEnvelopeScryptNV2};
  return n;
}

std::vector<std::string_view> SplitColons(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(':', start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

Result<std::string> Seal(std::string_view tag, uint64_t n, std::string_view private_pem,
                         std::string_view passphrase) {
  auto salt = RandomBytes(kSaltSize);
  if (!salt) return Fail(salt.error());
  auto key = Scrypt(passphrase, salt->view(), n, kScryptR, kScryptP, kAesKeySize);
  if (!key) return Fail(key.error());
  auto nonce = RandomBytes(kGcmNonceSize);
  if (!nonce) return Fail(nonce.error());
  auto sealed = AesGcmSeal(key->view(), nonce->view(), private_pem);
  if (!sealed) return Fail(sealed.error());
  std::string_view all(*sealed);
  std::string out(tag);
  out.append(":").append(HexEncode(salt->view()));
  out.append(":").append(HexEncode(nonce->view()));
  out.append(":").append(HexEncode(all.substr(all.size() - kGcmTagSize)));
  out.append(":").append(HexEncode(all.substr(0, all.size() - kGcmTagSize)));
  return out;
}

}  // namespace

Result<std::string> SealEnvelopeForTest(std::string_view tag, uint64_t n, std::string_view private_pem,
                                        std::string_view passphrase) {
  return Seal(tag, n, private_pem, passphrase);
}

Result<std::string> EncryptPrivateKey(std::string_view private_pem, std::string_view passphrase) {
  return Seal(kEnvelopeTagV2, V2N().load(), private_pem, passphrase);
}

std::optional<Secret> DecryptPrivateKey(std::string_view envelope, std::string_view passphrase) {
  std::vector<std::string_view> parts = SplitColons(envelope);
  if (parts.size() != 5) return std::nullopt;
  uint64_t n = 0;
  if (parts[0] == kEnvelopeTagV1) {
    n = kEnvelopeScryptNV1;
  } else if (parts[0] == kEnvelopeTagV2) {
    n = V2N().load();
  } else {
    return std::nullopt;
  }
  auto salt = HexDecode(parts[1]);
  auto nonce = HexDecode(parts[2]);
  auto tag = HexDecode(parts[3]);
  auto ct = HexDecode(parts[4]);
  if (!salt || !nonce || !tag || !ct || nonce->size() != kGcmNonceSize) return std::nullopt;
  auto key = Scrypt(passphrase, *salt, n, kScryptR, kScryptP, kAesKeySize);
  if (!key) return std::nullopt;
  std::string sealed = std::move(*ct);
  sealed.append(*tag);
  auto plain = AesGcmOpen(key->view(), *nonce, sealed);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

bool IsEncryptedKey(std::string_view key_file_text) {
  return key_file_text.size() > 12 &&
         (key_file_text.starts_with("TOVRA-ENC-V1:") || key_file_text.starts_with("TOVRA-ENC-V2:"));
}

uint64_t SetV2ScryptNForTest(uint64_t n) { return V2N().exchange(n == 0 ? kEnvelopeScryptNV2 : n); }

}  // namespace tovra::crypto
