#include "internal/crypto/sealed_file.h"

#include "internal/crypto/aes_gcm.h"
#include "internal/crypto/atomic_file.h"
#include "internal/crypto/random.h"
#include "internal/safeopen/safeopen.h"

namespace tovra::crypto {

Status EncryptAndWrite(std::string_view path, std::string_view plaintext, std::string_view key) {
  if (key.size() != kAesKeySize) return Fail(Errorf("create cipher: crypto/aes: invalid key size {}", key.size()));
  auto nonce = RandomBytes(kGcmNonceSize);
  if (!nonce) return Fail(Wrap(nonce.error(), "generate nonce"));
  auto sealed = AesGcmSeal(key, nonce->view(), plaintext);
  if (!sealed) return Fail(sealed.error());
  std::string file(nonce->view());
  file.append(*sealed);
  // Written atomically: a crash while the CA key is rewritten must not leave
  // a truncated sealed key that nothing can open.
  Status written = WriteSecretAtomic(path, file);
  Wipe(file);
  return written;
}

Result<Secret> ReadAndDecrypt(std::string_view path, std::string_view key) {
  auto data = safeopen::ReadFileNoFollow(path, kSealedFileReadCap);
  if (!data) return Fail(data.error());
  if (key.size() != kAesKeySize) return Fail(Errorf("create cipher: crypto/aes: invalid key size {}", key.size()));
  if (data->size() < kGcmNonceSize) return Fail(Error("encrypted CA key file is too short"));
  std::string_view all(*data);
  auto plain = AesGcmOpen(key, all.substr(0, kGcmNonceSize), all.substr(kGcmNonceSize));
  if (!plain) return Fail(Wrap(plain.error(), "decrypt failed"));
  return plain;
}

}  // namespace tovra::crypto
