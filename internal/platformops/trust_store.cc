#include "internal/platformops/trust_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "internal/paths/filepath.h"
#include "internal/platformops/store_files.h"
#include "internal/safeopen/safeopen.h"
#include "internal/safewrite/safewrite.h"
#include "internal/textfmt/quote.h"

namespace tovra::platformops {
namespace {

// A certificate file with more entries than this is not a CA file.
constexpr size_t kMaxCertificatesPerFile = 64;
// A store with more entries than this is not ours.
constexpr size_t kMaxStoreEntries = 4096;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct DirClose {
  void operator()(DIR* d) const { closedir(d); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::string SubjectText(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  return BioText(bio.get());
}

std::string CommonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

std::string Sha256Hex(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xf]);
  }
  return out;
}

// Only basicConstraints with the CA flag set counts: a version-1 certificate
// without extensions, or one whose basicConstraints is duplicated, is not a CA.
bool IsCA(X509* cert) {
  int critical = 0;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, &critical, nullptr));
  if (bc == nullptr) return false;
  bool ca = bc->ca != 0;
  BASIC_CONSTRAINTS_free(bc);
  return ca;
}

Error NotCertificate(std::string_view path) {
  return WrapAs(Error(kErrNotCertificate), fmt::format("{}: {}", path, kErrNotCertificate.text));
}

// Every certificate of a PEM text (other PEM blocks are passed over), or the
// one certificate of a DER text.
Result<std::vector<X509Ptr>> ParseCertificates(std::string_view path, std::string_view bytes) {
  std::vector<X509Ptr> certs;
  ERR_clear_error();
  if (bytes.find("-----BEGIN") != std::string_view::npos) {
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) return Fail(Errorf("{}: out of memory", path));
    for (;;) {
      X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
      if (!cert) {
        unsigned long err = ERR_peek_last_error();
        bool at_end = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
        ERR_clear_error();
        if (!at_end || certs.empty()) return Fail(NotCertificate(path));
        break;
      }
      if (certs.size() == kMaxCertificatesPerFile) {
        return Fail(Errorf("{}: more than {} certificates in one file", path, kMaxCertificatesPerFile));
      }
      certs.push_back(std::move(cert));
    }
    return certs;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* start = p;
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
  ERR_clear_error();
  if (!cert || static_cast<size_t>(p - start) != bytes.size()) return Fail(NotCertificate(path));
  certs.push_back(std::move(cert));
  return certs;
}

StoredCertificate Describe(X509* cert, const std::string& dir) {
  StoredCertificate out;
  out.sha256 = Sha256Hex(cert);
  out.file = paths::Join({dir, out.sha256 + ".pem"});
  out.subject = SubjectText(cert);
  out.common_name = CommonName(cert);
  return out;
}

bool IsEntryName(std::string_view name) {
  if (name.size() != 64 + 4 || !name.ends_with(".pem")) return false;
  return std::all_of(name.begin(), name.begin() + 64,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::vector<std::string>> EntryNames(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return Fail(Error::FromErrno(errno, "open " + dir));
  }
  std::unique_ptr<DIR, DirClose> d(::fdopendir(fd));
  if (!d) {
    int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno(e, "open " + dir));
  }
  std::vector<std::string> names;
  size_t seen = 0;
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(d.get());
    if (ent == nullptr) {
      if (errno != 0) return Fail(Error::FromErrno(errno, "read " + dir));
      break;
    }
    if (++seen > kMaxStoreEntries + 2) return Fail(Errorf("read {}: more than {} entries", dir, kMaxStoreEntries));
    if (IsEntryName(ent->d_name)) names.emplace_back(ent->d_name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<std::vector<StoredCertificate>> RootStore::Add(std::string_view cert_path) const {
  auto bytes = safeopen::ReadFileNoFollow(cert_path, kMaxStoreFileBytes);
  if (!bytes) return Fail(bytes.error());
  auto certs = ParseCertificates(cert_path, *bytes);
  if (!certs) return Fail(certs.error());
  for (const X509Ptr& cert : *certs) {
    if (!IsCA(cert.get())) {
      return Fail(WrapAs(
          Error(kErrNotCACertificate),
          fmt::format("certificate {} is {}", textfmt::QuoteText(SubjectText(cert.get())), kErrNotCACertificate.text)));
    }
  }
  std::vector<StoredCertificate> added;
  for (const X509Ptr& cert : *certs) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) {
      ERR_clear_error();
      return Fail(Errorf("{}: cannot encode the certificate", cert_path));
    }
    StoredCertificate entry = Describe(cert.get(), dir_);
    if (entry.sha256.empty()) return Fail(Errorf("{}: cannot hash the certificate", cert_path));
    if (auto st = safewrite::WriteFileAtomicSync(entry.file, BioText(bio.get()), kStoreFileMode); !st) {
      return Fail(st.error());
    }
    added.push_back(std::move(entry));
  }
  return added;
}

Result<std::vector<StoredCertificate>> RootStore::List() const {
  auto names = EntryNames(dir_);
  if (!names) return Fail(names.error());
  std::vector<StoredCertificate> out;
  for (const std::string& name : *names) {
    std::string file = paths::Join({dir_, name});
    auto bytes = safeopen::ReadFileNoFollow(file, kMaxStoreFileBytes);
    if (!bytes) continue;
    auto certs = ParseCertificates(file, *bytes);
    if (!certs || certs->size() != 1) continue;
    StoredCertificate entry = Describe(certs->front().get(), dir_);
    entry.file = file;
    out.push_back(std::move(entry));
  }
  return out;
}

Result<int> RootStore::DeleteByName(std::string_view name) const {
  auto entries = List();
  if (!entries) return Fail(entries.error());
  int deleted = 0;
  for (const StoredCertificate& entry : *entries) {
    if (entry.common_name != name) continue;
    if (auto st = safewrite::RemoveFileNoFollow(entry.file); !st) {
      if (IsNotExist(st.error())) continue;
      return Fail(st.error());
    }
    ++deleted;
  }
  return deleted;
}

}  // namespace tovra::platformops
