#include "internal/approval/presence/verify.h"

#include <memory>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "internal/approval/errors.h"
#include "internal/approval/labels.h"
#include "internal/textfmt/quote.h"

namespace tovra::approval::presence {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string OpenSSLError(std::string_view what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

Pkey ParseSPKI(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (k != nullptr && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    EVP_PKEY_free(k);
    return nullptr;
  }
  return Pkey(k);
}

Result<Pkey> ParseES256(std::string_view key) {
  if (key.size() == 65 && static_cast<unsigned char>(key[0]) == 0x04) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, key.data(), key.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* k = nullptr;
    const bool ok = ctx != nullptr && EVP_PKEY_fromdata_init(ctx) > 0 &&
                    EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_PUBLIC_KEY, params) > 0;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    if (!ok) {
      return Fail(WithDetail(kErrUnusableKey, OpenSSLError("invalid P-256 point")));
    }
    // fromdata does not prove the point lies on the curve.
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(k, nullptr);
    const bool on_curve = check != nullptr && EVP_PKEY_public_check(check) > 0;
    EVP_PKEY_CTX_free(check);
    if (!on_curve) {
      EVP_PKEY_free(k);
      ERR_clear_error();
      return Fail(WithDetail(kErrUnusableKey, "invalid P-256 point"));
    }
    return Pkey(k);
  }
  Pkey k = ParseSPKI(key);
  if (!k) return Fail(WithDetail(kErrUnusableKey, OpenSSLError("x509: malformed public key")));
  if (EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_EC) return Fail(WithDetail(kErrUnusableKey, "not a P-256 key"));
  char group[64] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(k.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) <= 0 ||
      std::string_view(group) != "prime256v1") {
    ERR_clear_error();
    return Fail(WithDetail(kErrUnusableKey, "not a P-256 key"));
  }
  return k;
}

Result<Pkey> ParseRS256(std::string_view key) {
  Pkey k = ParseSPKI(key);
  std::string spki_err;
  if (!k) {
    spki_err = OpenSSLError("x509: malformed public key");
    const unsigned char* p = reinterpret_cast<const unsigned char*>(key.data());
    EVP_PKEY* r = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(key.size()));
    ERR_clear_error();
    if (r == nullptr) return Fail(WithDetail(kErrUnusableKey, spki_err));
    k.reset(r);
  } else if (EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_RSA) {
    return Fail(WithDetail(kErrUnusableKey, "not an RSA key"));
  }
  const int bits = EVP_PKEY_get_bits(k.get());
  if (bits < kMinRSABits) {
    return Fail(WithDetail(kErrUnusableKey, fmt::format("RSA key is {} bits, need \u2265 {}", bits, kMinRSABits)));
  }
  return k;
}

Result<Pkey> Parse(std::string_view alg, std::string_view key) {
  if (alg == "ES256") return ParseES256(key);
  if (alg == "RS256") return ParseRS256(key);
  return Fail(WithDetail(kErrUnknownAlgorithm, textfmt::QuoteText(alg)));
}

Status CheckSig(std::string_view sig) {
  if (sig.empty()) return Fail(Error(kErrEmptySignature));
  if (sig.size() > kMaxSignature) return Fail(Error(kErrSignatureTooLarge));
  return {};
}

Status VerifyWith(std::string_view alg, std::string_view key, std::string_view sig, std::string_view message) {
  if (auto st = CheckSig(sig); !st) return st;
  auto k = Parse(alg, key);
  if (!k) return Fail(k.error());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, k->get()) > 0;
  if (ok && alg == "RS256") ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) > 0;
  ok = ok && EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                              reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  if (!ok) return Fail(Error(kErrSignatureInvalid));
  return {};
}

}  // namespace

std::string Message(std::string_view request_id, std::string_view challenge) {
  std::string m(kPresenceAllowTag);
  m.push_back('\0');
  m.append(request_id);
  m.append(challenge);
  return m;
}

Status ValidateKey(std::string_view alg, std::string_view key) {
  auto k = Parse(alg, key);
  if (!k) return Fail(k.error());
  return {};
}

Status Verify(std::string_view alg, std::string_view key, std::string_view sig, std::string_view message) {
  if (alg != "ES256" && alg != "RS256") {
    if (auto st = CheckSig(sig); !st) return st;
    return Fail(WithDetail(kErrUnknownAlgorithm, textfmt::QuoteText(alg)));
  }
  return VerifyWith(alg, key, sig, message);
}
Status VerifyES256(std::string_view key, std::string_view sig, std::string_view message) {
  return VerifyWith("ES256", key, sig, message);
}
Status VerifyRS256(std::string_view key, std::string_view sig, std::string_view message) {
  return VerifyWith("RS256", key, sig, message);
}

std::string_view MethodFor(std::string_view alg) { return alg == "RS256" ? "windows_hello" : "se_user_presence"; }

}  // namespace tovra::approval::presence
