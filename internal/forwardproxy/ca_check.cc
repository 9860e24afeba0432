#include "internal/forwardproxy/ca_check.h"

#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "internal/drops/default.h"
#include "internal/forwardproxy/domains.h"
#include "internal/forwardproxy/tables.h"
#include "internal/log/log.h"
#include "internal/platformops/store_files.h"
#include "internal/crypto/trust_bundle.h"
#include "internal/safeopen/safeopen.h"
#include "internal/textfmt/quote.h"

namespace tovra::forwardproxy {
namespace {

std::mutex err_mu;
std::string& LastErr() {
  static std::string s;
  return s;
}
std::atomic<std::uint64_t> rechecks{0};

using StoreRef = std::unique_ptr<X509_STORE, void (*)(X509_STORE*)>;

StoreRef StoreOf(std::string_view pem) {
  StoreRef store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store.get(), c);
    X509_free(c);
  }
  return store;
}

std::string Subject(const X509* c) {
  char buf[512];
  X509_NAME_oneline(X509_get_subject_name(c), buf, sizeof buf);
  return buf;
}

std::string SerialDecimal(const X509* c) {
  std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(c), nullptr), BN_free);
  char* dec = bn ? BN_bn2dec(bn.get()) : nullptr;
  std::string out = dec != nullptr ? dec : "?";
  OPENSSL_free(dec);
  return out;
}

}  // namespace

Error LatchCASelfCheckFailure(const Error& err) {
  {
    std::lock_guard lock(err_mu);
    LastErr() = err.Text();
  }
  const bool was = MITMDisabledByBrokenCA();
  SetCASelfCheckLatch(true);
  if (was) {
    const std::uint64_t n = rechecks.fetch_add(1) + 1;
    if (n % 12 == 0) {
      log::Error("CA SELF-CHECK STILL FAILING after {} re-checks: {} (interception remains OFF; see `tovra status`)",
                 n, err);
    } else {
      log::Debug("CA self-check still failing (re-check {}): {}", n, err);
    }
    return err;
  }
  rechecks.store(0);
  drops::Record(DropReasons().ca_self_check_failed, kActionMITMHandshake);
  log::Error("CA SELF-CHECK FAILED: {}", err);
  log::Error(
      "This daemon cannot mint a certificate that this machine will accept, so TLS INTERCEPTION IS OFF for every "
      "domain until a re-check passes. Agents keep working (traffic is blind-tunnelled) but NO wire-derived intent is "
      "captured on this host. The daemon re-checks on a cadence and, as root on macOS, trusts its own CA first; see "
      "`tovra status` (Proxy > Interception) for the reason and the fix.");
  return err;
}

std::string CASelfCheckError() {
  std::lock_guard lock(err_mu);
  return LastErr();
}

bool IsCAUntrustedError(const Error& err) { return Is(err, kErrUnknownAuthority); }

std::uint64_t CASelfCheckRechecksForTest() { return rechecks.load(); }

std::string MachineRootsPEM() {
  auto roots = crypto::SystemCARootsPEM(platformops::StoreLayout::Default());
  if (!roots) {
    log::Warn("CA self-check: machine roots: {}", roots.error());
    return "";
  }
  return roots->pem;
}

Status RunCASelfCheck(const crypto::CARef& ca, std::string_view roots_pem) {
  if (!ca || ca->Cert() == nullptr) return Fail(LatchCASelfCheckFailure(Error("no CA loaded")));
  auto leaf = ca->GenerateLeafCert(kSelfCheckHost);
  if (!leaf) return Fail(LatchCASelfCheckFailure(Wrap(leaf.error(), fmt::format("mint leaf for {}", kSelfCheckHost))));
  if (!leaf->leaf) return Fail(LatchCASelfCheckFailure(Error("minted leaf has no parsed certificate")));
  const std::string machine = roots_pem.empty() ? MachineRootsPEM() : std::string();
  StoreRef store = StoreOf(roots_pem.empty() ? std::string_view(machine) : roots_pem);
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain(sk_X509_new_null(),
                                                                   [](STACK_OF(X509)* s) { sk_X509_free(s); });
  sk_X509_push(chain.get(), ca->Cert());
  std::unique_ptr<X509_STORE_CTX, void (*)(X509_STORE_CTX*)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf->leaf.get(), chain.get());
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx.get()), kSelfCheckHost.data(), kSelfCheckHost.size());
  if (X509_verify_cert(ctx.get()) != 1) {
    const int code = X509_STORE_CTX_get_error(ctx.get());
    const bool unknown = code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
                         code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT || code == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
                         code == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT;
    const Error cause = unknown ? Error(kErrUnknownAuthority)
                                : Errorf("x509: {}", X509_verify_cert_error_string(code));
    return Fail(LatchCASelfCheckFailure(Wrap(cause, "verify leaf against the host trust store")));
  }
  {
    std::lock_guard lock(err_mu);
    LastErr().clear();
  }
  SetCASelfCheckLatch(false);
  log::Info("CA self-check OK: a leaf for {} verifies against this machine's trust store", kSelfCheckHost);
  return {};
}

Status CACertOnDiskIsTheLoadedCA(const crypto::CARef& ca, std::string_view path) {
  if (!ca || ca->Cert() == nullptr) return Fail(Error("no CA loaded"));
  if (auto st = ca->ValidityError(std::chrono::system_clock::now()); !st) return st;
  auto bytes = safeopen::ReadFileNoFollow(path, crypto::kCAFileReadCap);
  if (!bytes) return Fail(Wrap(bytes.error(), fmt::format("read {}", path)));
  const std::string_view text = *bytes;
  const std::size_t begin = text.find("-----BEGIN ");
  if (begin == std::string_view::npos) return Fail(Errorf("{}: no PEM block", path));
  const std::size_t type_end = text.find("-----", begin + 11);
  const std::string type(text.substr(begin + 11, type_end == std::string_view::npos ? 0 : type_end - begin - 11));
  if (type != "CERTIFICATE") {
    return Fail(Errorf("{}: first PEM block is {}, want CERTIFICATE", path, textfmt::QuoteText(type)));
  }
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(text.data() + begin, static_cast<int>(text.size() - begin)),
                                          BIO_free);
  std::unique_ptr<X509, void (*)(X509*)> disk(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!disk) return Fail(Errorf("{}: parse certificate: {}", path, crypto::OpenSSLErrorText()));
  if (X509_check_ca(disk.get()) == 0) {
    return Fail(Errorf("{}: certificate is not a CA (subject {})", path, textfmt::QuoteText(Subject(disk.get()))));
  }
  auto a = crypto::CertDER(disk.get());
  auto b = crypto::CertDER(ca->Cert());
  if (a && b && *a == *b) return {};
  return Fail(Errorf(
      "{}: certificate on disk (subject {}, serial {}) is not the CA this daemon loaded (subject {}, serial {}); "
      "restart the daemon so the two agree",
      path, textfmt::QuoteText(Subject(disk.get())), SerialDecimal(disk.get()), textfmt::QuoteText(Subject(ca->Cert())),
      SerialDecimal(ca->Cert())));
}

}  // namespace tovra::forwardproxy
