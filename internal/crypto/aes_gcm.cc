#include "internal/crypto/aes_gcm.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace tovra::crypto {
namespace {

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Status CheckSizes(std::string_view key, std::string_view nonce) {
  if (key.size() != kAesKeySize) return Fail(Errorf("create cipher: crypto/aes: invalid key size {}", key.size()));
  if (nonce.size() != kGcmNonceSize) {
    return Fail(Errorf("create gcm: crypto/cipher: incorrect nonce length given to GCM ({} bytes)", nonce.size()));
  }
  return {};
}

Result<CtxPtr> NewCtx(std::string_view key, std::string_view nonce, bool encrypt) {
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(Error("create gcm: cannot allocate cipher context"));
  int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(nonce))
                   : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(nonce));
  if (ok != 1) {
    ERR_clear_error();
    return Fail(Error("create gcm: cipher initialisation failed"));
  }
  return ctx;
}

}  // namespace

Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                               std::string_view aad) {
  if (auto s = CheckSizes(key, nonce); !s) return Fail(s.error());
  auto ctx = NewCtx(key, nonce, true);
  if (!ctx) return Fail(ctx.error());
  int len = 0;
  if (!aad.empty() && EVP_EncryptUpdate(ctx->get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) {
    ERR_clear_error();
    return Fail(Error("gcm: seal failed"));
  }
  std::string out(plaintext.size() + kGcmTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int total = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx->get(), o, &len, U(plaintext), static_cast<int>(plaintext.size())) != 1) {
      ERR_clear_error();
      return Fail(Error("gcm: seal failed"));
    }
    total = len;
  }
  if (EVP_EncryptFinal_ex(ctx->get(), o + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, o + plaintext.size()) != 1) {
    ERR_clear_error();
    return Fail(Error("gcm: seal failed"));
  }
  return out;
}

Result<Secret> AesGcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                          std::string_view aad) {
  if (auto s = CheckSizes(key, nonce); !s) return Fail(s.error());
  if (sealed.size() < kGcmTagSize) return Fail(Error(kErrGcmOpen));
  auto ctx = NewCtx(key, nonce, false);
  if (!ctx) return Fail(ctx.error());
  std::string_view ct = sealed.substr(0, sealed.size() - kGcmTagSize);
  std::string tag(sealed.substr(ct.size()));
  int len = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx->get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) {
    ERR_clear_error();
    return Fail(Error(kErrGcmOpen));
  }
  std::string out(ct.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int total = 0;
  if (!ct.empty()) {
    if (EVP_DecryptUpdate(ctx->get(), o, &len, U(ct), static_cast<int>(ct.size())) != 1) {
      ERR_clear_error();
      Wipe(out);
      return Fail(Error(kErrGcmOpen));
    }
    total = len;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx->get(), o + total, &len) != 1) {
    ERR_clear_error();
    Wipe(out);
    return Fail(Error(kErrGcmOpen));
  }
  return Secret(std::move(out));
}

}  // namespace tovra::crypto
