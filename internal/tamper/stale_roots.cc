// The scan for stale trusted roots of the maker, answered from a cache that
// refreshes in the background so that a health request never waits for the
// system tool.
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/safeopen/safeopen.h"
#include "internal/tamper/check.h"

namespace tovra::tamper {
namespace {

using Lister = std::function<Result<std::vector<std::string>>()>;

// The keychain lister needs the macOS security tool, which this build never
// runs: the listing always fails.
Result<std::vector<std::string>> DefaultTrustedTovraRootPEMs() {
  return Fail(Error("security find-certificate: the system keychain is not part of this platform"));
}

struct RootsCache {
  std::mutex mu;
  std::vector<std::string> pems;
  std::optional<Error> err;
  std::chrono::steady_clock::time_point fetched_at{};
  bool in_flight = false;
  bool computed = false;
  Lister lister = DefaultTrustedTovraRootPEMs;

  std::chrono::nanoseconds TTLLocked() const {
    return err ? std::chrono::nanoseconds(std::chrono::seconds(10)) : std::chrono::nanoseconds(std::chrono::seconds(60));
  }
  void Refresh() {
    Lister l;
    {
      std::lock_guard lock(mu);
      l = lister;
    }
    auto got = l();
    std::lock_guard lock(mu);
    in_flight = false;
    fetched_at = std::chrono::steady_clock::now();
    if (!got) {
      err = got.error();
      if (!computed) pems.clear();
      return;
    }
    pems = std::move(*got);
    err.reset();
    computed = true;
  }
};

RootsCache& Cache() {
  static RootsCache* c = new RootsCache();
  return *c;
}

struct Cached {
  std::vector<std::string> pems;
  std::optional<Error> err;
  bool fetched = false;
};

Cached CachedTrustedTovraRootPEMs() {
  RootsCache& c = Cache();
  std::lock_guard lock(c.mu);
  const bool stale = !c.computed || std::chrono::steady_clock::now() - c.fetched_at > c.TTLLocked();
  if (stale && !c.in_flight) {
    c.in_flight = true;
    std::thread([&c] { c.Refresh(); }).detach();
  }
  return {c.pems, c.err, c.computed};
}

std::string SHA256HexOf(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string out;
  for (unsigned char b : d) out += fmt::format("{:02x}", b);
  return out;
}

// The DER of the first certificate block of a PEM text.
std::optional<std::string> FirstCertDER(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return std::nullopt;
  std::string der(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return der;
}

int PermittedDNSCount(X509* cert) {
  auto* nc = static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_name_constraints, nullptr, nullptr));
  if (nc == nullptr) return 0;
  int n = 0;
  for (int i = 0; nc->permittedSubtrees != nullptr && i < sk_GENERAL_SUBTREE_num(nc->permittedSubtrees); ++i) {
    GENERAL_SUBTREE* st = sk_GENERAL_SUBTREE_value(nc->permittedSubtrees, i);
    if (st->base != nullptr && st->base->type == GEN_DNS) ++n;
  }
  NAME_CONSTRAINTS_free(nc);
  return n;
}

bool MakerOrganisation(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_organizationName, i)) >= 0;) {
    ASN1_STRING* v = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    if (std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), ASN1_STRING_length(v)) ==
        "Tovra Security") {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<StaleRootReport> CheckStaleTrustedRoots(std::string_view ca_cert_path) {
  Cached cached = CachedTrustedTovraRootPEMs();
  if (!cached.fetched) {
    if (cached.err) return Fail(*cached.err);
    return StaleRootReport{};
  }
  StaleRootReport r;
  r.fetched = true;
  std::string current;
  if (auto text = safeopen::ReadFileNoFollow(ca_cert_path, 1048576)) {
    if (auto der = FirstCertDER(*text)) current = SHA256HexOf(*der);
  }
  r.current_fingerprint = !current.empty();
  for (const std::string& pem : cached.pems) {
    auto der = FirstCertDER(pem);
    if (!der) continue;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())), X509_free);
    if (!cert || !MakerOrganisation(cert.get())) continue;
    ++r.present;
    const std::string fp = SHA256HexOf(*der);
    const bool constrained = PermittedDNSCount(cert.get()) > 0;
    if (!constrained) ++r.unconstrained;
    if (fp == current) continue;
    StaleRoot s;
    s.fingerprint_sha256 = fp;
    s.name_constrained = constrained;
    int day = 0, sec = 0;
    if (ASN1_TIME_diff(&day, &sec, nullptr, X509_get0_notAfter(cert.get())) == 1) {
      s.not_after = std::chrono::system_clock::now() + std::chrono::hours(24) * day + std::chrono::seconds(sec);
    }
    r.stale.push_back(std::move(s));
  }
  return r;
}

void PrimeTrustedRootsCache() {
  RootsCache& c = Cache();
  {
    std::lock_guard lock(c.mu);
    if (c.in_flight) return;
    c.in_flight = true;
  }
  c.Refresh();
}

void SetTrustedRootListerForTest(std::function<Result<std::vector<std::string>>()> lister) {
  RootsCache& c = Cache();
  std::lock_guard lock(c.mu);
  c.lister = lister ? std::move(lister) : Lister(DefaultTrustedTovraRootPEMs);
}

void ResetRootsCacheForTest() {
  RootsCache& c = Cache();
  std::lock_guard lock(c.mu);
  c.pems.clear();
  c.err.reset();
  c.computed = false;
  c.fetched_at = {};
}

}  // namespace tovra::tamper
