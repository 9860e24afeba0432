#include "internal/crypto/scrypt.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <string>

namespace tovra::crypto {
namespace {

struct KdfDeleter {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

}  // namespace

Result<Secret> Scrypt(std::string_view password, std::string_view salt, uint64_t n, uint32_t r, uint32_t p,
                      std::size_t length) {
  if (n < 2 || (n & (n - 1)) != 0) return Fail(Error("scrypt: N must be > 1 and a power of 2"));
  if (r == 0 || p == 0) return Fail(Error("scrypt: parameters are too large"));
  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "SCRYPT", nullptr));
  if (!kdf) return Fail(Error("scrypt: SCRYPT is not available"));
  std::unique_ptr<EVP_KDF_CTX, KdfDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return Fail(Error("scrypt: cannot create context"));
  // The working set is 128 * r * (N + p) bytes; the default limit (32 MiB) is
  // below what N = 2^17, r = 8 needs.
  uint64_t maxmem = 128ULL * r * (n + p) + (1ULL << 20);
  OSSL_PARAM params[7];
  int k = 0;
  params[k++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.data()), password.size());
  params[k++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
  params[k++] = OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n);
  params[k++] = OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r);
  params[k++] = OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p);
  params[k++] = OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem);
  params[k] = OSSL_PARAM_construct_end();
  std::string out(length, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), length, params) != 1) {
    ERR_clear_error();
    return Fail(Error("scrypt: derivation failed (parameters or memory)"));
  }
  return Secret(std::move(out));
}

}  // namespace tovra::crypto
