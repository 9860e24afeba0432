#include "internal/crypto/trust_bundle.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "internal/crypto/atomic_file.h"
#include "internal/crypto/ca.h"
#include "internal/crypto/hex.h"
#include "internal/crypto/pem.h"
#include "internal/log/log.h"
#include "internal/platformops/trust_store.h"
#include "internal/safeopen/safeopen.h"
#include "internal/textfmt/quote.h"

namespace tovra::crypto {
namespace {

constexpr mode_t kBundleMode = 0644;
constexpr int64_t kRootFileCap = 1 << 20;
// A distribution's full bundle is a few hundred KiB.
constexpr int64_t kSystemBundleCap = int64_t{16} << 20;

std::string SubjectRFC2253(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return "";
  X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data == nullptr ? "" : std::string(data, static_cast<std::size_t>(n)));
  BIO_free(bio);
  return out;
}

}  // namespace

std::string TrustBundleStats::String() const {
  return fmt::format(
      "bundle={} certs (system={} from {}, admin_trusted={} added={} dup={} untrusted_skipped={} denied={} "
      "carried_unparseable_by_openssl={}, tovra_ca={})",
      total_certs, system_certs, system_bundle_path, admin_trusted, admin_added, admin_skipped_duplicate,
      admin_skipped_untrusted, admin_denied, carried_unparseable, tovra_ca_added);
}

AdminRootSource* NewAdminRootSource() { return nullptr; }

std::string BundlePath(std::string_view data_dir) {
  return CADir(data_dir) + "/tovra-ca-bundle.pem";
}

std::string CertFingerprint(std::string_view der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

bool LooksLikeDERCertificate(std::string_view der) {
  if (der.size() < 8 || static_cast<unsigned char>(der[0]) != 0x30) return false;
  const auto second = static_cast<unsigned char>(der[1]);
  if (second < 0x80) return static_cast<std::size_t>(second) + 2 == der.size();
  const std::size_t n = second & 0x7f;
  if (n < 1 || n > 4) return false;
  uint64_t length = 0;
  for (std::size_t i = 0; i < n; ++i) length = (length << 8) | static_cast<unsigned char>(der[2 + i]);
  return length + n + 2 == der.size();
}

CollectedCerts CollectPEMCerts(std::string_view text) {
  CollectedCerts out;
  std::string_view rest = text;
  while (true) {
    std::string_view after;
    auto block = DecodePem(rest, &after);
    if (!block) break;
    rest = after;
    if (block->type != "CERTIFICATE") continue;
    if (block->bytes.empty()) {
      ++out.malformed;
      continue;
    }
    ParsedRoot root;
    root.fingerprint = CertFingerprint(block->bytes);
    root.pem_block = EncodePem("CERTIFICATE", block->bytes);
    const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size()));
    std::string why;
    if (cert == nullptr) {
      why = OpenSSLErrorText();
    } else if (p != reinterpret_cast<const unsigned char*>(block->bytes.data()) + block->bytes.size()) {
      // d2i_X509 stops after one certificate; a block must be exactly one.
      X509_free(cert);
      cert = nullptr;
      why = "x509: trailing data";
    }
    if (cert != nullptr) {
      root.subject = SubjectRFC2253(cert);
      X509_free(cert);
    } else {
      if (!LooksLikeDERCertificate(block->bytes)) {
        ++out.malformed;
        continue;
      }
      root.parse_err = std::move(why);
      root.subject = "UNPARSEABLE sha256:" + root.fingerprint.substr(0, 16);
    }
    out.roots.push_back(std::move(root));
  }
  return out;
}

Result<BundleResult> BuildTrustBundle(std::string_view label, std::string_view system_pem, std::string_view ca_pem,
                                      AdminRootSource* admin, TrustBundleStats* partial) {
  TrustBundleStats stats;
  stats.system_bundle_path = std::string(label);
  auto fail = [&](Error err) -> Result<BundleResult> {
    if (partial != nullptr) *partial = stats;
    return Fail(std::move(err));
  };
  if (ca_pem.empty()) return fail(Error("build trust bundle: empty Tovra CA PEM"));
  CollectedCerts ca = CollectPEMCerts(ca_pem);
  if (ca.malformed > 0 || ca.roots.empty()) {
    return fail(Errorf("build trust bundle: Tovra CA PEM yielded {} usable certs and {} malformed blocks",
                       ca.roots.size(), ca.malformed));
  }
  for (const ParsedRoot& r : ca.roots) {
    if (!r.parse_err.empty()) {
      return fail(Wrap(Error(r.parse_err), "build trust bundle: our own CA certificate does not parse"));
    }
  }
  CollectedCerts sys = CollectPEMCerts(system_pem);
  stats.system_certs = static_cast<int64_t>(sys.roots.size());
  stats.carried_unparseable = std::count_if(sys.roots.begin(), sys.roots.end(),
                                            [](const ParsedRoot& r) { return !r.parse_err.empty(); });
  if (sys.roots.empty()) {
    return fail(Errorf("build trust bundle: system bundle {} yielded 0 usable certificates ({} unparseable blocks)",
                       label, sys.malformed));
  }

  std::set<std::string, std::less<>> seen;
  std::string out;
  auto add = [&](const ParsedRoot& r) {
    if (!seen.insert(r.fingerprint).second) return;
    out.append(r.pem_block);
    ++stats.total_certs;
  };
  for (const ParsedRoot& r : sys.roots) add(r);

  if (admin != nullptr) {
    auto pem = admin->ReadPEM();
    if (!pem) return fail(Wrap(pem.error(), "build trust bundle: read admin trust store"));
    CollectedCerts cand = CollectPEMCerts(*pem);
    stats.admin_candidates = static_cast<int64_t>(cand.roots.size());
    if (cand.malformed > 0) {
      return fail(Errorf(
          "build trust bundle: admin trust store had {} malformed certificate blocks; refusing to build a bundle "
          "from a store we cannot fully read",
          cand.malformed));
    }
    std::stable_sort(cand.roots.begin(), cand.roots.end(),
                     [](const ParsedRoot& a, const ParsedRoot& b) { return a.fingerprint < b.fingerprint; });
    for (const ParsedRoot& r : cand.roots) {
      auto trusted = admin->IsTrusted(r.pem_block);
      if (!trusted) {
        return fail(WrapAs(trusted.error(),
                           fmt::format("build trust bundle: could not determine trust for admin candidate {}: {}",
                                       textfmt::QuoteText(r.subject), trusted.error())));
      }
      if (*trusted) {
        ++stats.admin_trusted;
        if (seen.contains(r.fingerprint)) {
          ++stats.admin_skipped_duplicate;
        } else {
          add(r);
          ++stats.admin_added;
        }
        continue;
      }
      auto denied = admin->IsDistrusted(r.pem_block);
      if (!denied) {
        return fail(WrapAs(
            denied.error(),
            fmt::format("build trust bundle: could not determine whether admin candidate {} is distrusted: {}",
                        textfmt::QuoteText(r.subject), denied.error())));
      }
      if (*denied) {
        ++stats.admin_denied;
      } else {
        ++stats.admin_skipped_untrusted;
      }
    }
  }

  for (const ParsedRoot& r : ca.roots) {
    add(r);
    stats.tovra_ca_added = true;
  }
  if (!stats.tovra_ca_added) return fail(Error("build trust bundle: Tovra CA absent from assembled bundle"));
  if (partial != nullptr) *partial = stats;
  return BundleResult{std::move(out), std::move(stats)};
}

Result<SystemRoots> SystemCARootsPEM(const platformops::StoreLayout& layout) {
  std::string pem;
  int64_t count = 0;
  // The host's bundle first. A missing bundle leaves the stand-in store as the
  // only source; one that exists but cannot be read safely (a link, not a
  // regular file, oversized) fails the walk, since a bundle built without the
  // host's roots would break every agent's TLS to real servers.
  if (!layout.system_ca_bundle.empty()) {
    auto data = safeopen::ReadFileNoFollow(layout.system_ca_bundle, kSystemBundleCap);
    if (!data && !IsNotExist(data.error())) {
      return Fail(Wrap(Wrap(data.error(), fmt::format("read system CA bundle {}", layout.system_ca_bundle)),
                       "open LocalMachine ROOT store"));
    }
    if (data) {
      for (const ParsedRoot& r : CollectPEMCerts(*data).roots) {
        pem.append(r.pem_block);
        ++count;
      }
    }
  }
  const platformops::RootStore store(layout.RootStoreDir());
  auto entries = store.List();
  if (!entries) return Fail(Wrap(entries.error(), "open LocalMachine ROOT store"));
  for (const platformops::StoredCertificate& entry : *entries) {
    auto data = safeopen::ReadFileNoFollow(entry.file, kRootFileCap);
    if (!data) {
      if (count == 0) return Fail(Wrap(data.error(), "enumerate LocalMachine ROOT store"));
      log::Error("windows ROOT store enumeration stopped after {} certificate(s): {} — the trust bundle built from it "
                 "is INCOMPLETE",
                 count, data.error());
      break;
    }
    CollectedCerts certs = CollectPEMCerts(*data);
    for (const ParsedRoot& r : certs.roots) {
      pem.append(r.pem_block);
      ++count;
    }
  }
  if (count == 0) return Fail(Error("LocalMachine ROOT store enumeration returned no certificates"));
  return SystemRoots{std::string(kSystemRootsLabel), std::move(pem)};
}

Result<TrustBundleStats> EnsureBundle(std::string_view data_dir, std::string_view ca_pem, TrustBundleStats* partial) {
  return EnsureBundleWithSource(data_dir, ca_pem, NewAdminRootSource(), platformops::StoreLayout::Default(), partial);
}

Result<TrustBundleStats> EnsureBundleWithSource(std::string_view data_dir, std::string_view ca_pem,
                                                AdminRootSource* admin, const platformops::StoreLayout& layout,
                                                TrustBundleStats* partial) {
  if (partial != nullptr) *partial = TrustBundleStats{};
  auto roots = SystemCARootsPEM(layout);
  if (!roots) return Fail(roots.error());
  auto built = BuildTrustBundle(roots->label, roots->pem, ca_pem, admin, partial);
  if (!built) return Fail(built.error());
  const std::string path = BundlePath(data_dir);
  // An unchanged bundle is not rewritten, so a load that changes nothing
  // leaves every file of the CA folder as it was.
  if (auto current = safeopen::ReadFileNoFollow(path, int64_t{64} << 20); current && *current == built->bundle) {
    return built->stats;
  }
  if (auto s = WriteFileAtomic(path, built->bundle, kBundleMode); !s) {
    return Fail(Wrap(s.error(), fmt::format("write CA bundle {}", path)));
  }
  return built->stats;
}

}  // namespace tovra::crypto
