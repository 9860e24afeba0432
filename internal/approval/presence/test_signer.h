// Key pairs that sign presence proofs as a tray helper would, for tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace tovra::approval::presence::testing {

class TestKey {
 public:
  // "ES256" (P-256) or "RS256" (RSA of the given size).
  static TestKey Generate(std::string_view alg, int rsa_bits = 2048) {
    TestKey k;
    k.alg_ = std::string(alg);
    k.key_ = alg == "ES256" ? EVP_EC_gen("P-256") : EVP_RSA_gen(static_cast<unsigned>(rsa_bits));
    return k;
  }
  TestKey() = default;
  TestKey(TestKey&& o) noexcept : alg_(std::move(o.alg_)), key_(o.key_) { o.key_ = nullptr; }
  TestKey& operator=(TestKey&& o) noexcept {
    std::swap(alg_, o.alg_);
    std::swap(key_, o.key_);
    return *this;
  }
  ~TestKey() { EVP_PKEY_free(key_); }

  const std::string& alg() const { return alg_; }
  // DER SubjectPublicKeyInfo.
  std::string SPKI() const {
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(key_, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return out;
  }
  // The uncompressed point of a P-256 key.
  std::string RawPoint() const {
    unsigned char buf[133];
    std::size_t n = 0;
    EVP_PKEY_get_octet_string_param(key_, "encoded-pub-key", buf, sizeof buf, &n);
    return std::string(reinterpret_cast<char*>(buf), n);
  }
  std::string Sign(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, key_);
    if (alg_ == "RS256") EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
    std::size_t n = 0;
    EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    std::string sig(n, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    sig.resize(n);
    EVP_MD_CTX_free(ctx);
    return sig;
  }

 private:
  std::string alg_;
  EVP_PKEY* key_ = nullptr;
};

}  // namespace tovra::approval::presence::testing
