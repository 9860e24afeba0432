// The machine's root certificate store of this build: a folder of PEM files,
// one certificate each, named by the SHA-256 of the certificate's DER form
// ("<64 lowercase hex>.pem"), so adding a certificate twice leaves one entry.
// Only CA certificates (basicConstraints CA:TRUE) are admitted: a leaf placed
// among the roots would let its key impersonate any host.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::platformops {

// The file holds no certificate (neither PEM nor DER).
inline constexpr Sentinel kErrNotCertificate{"no X.509 certificate in the file"};
// A certificate of the file is not a certification authority.
inline constexpr Sentinel kErrNotCACertificate{"not a CA certificate (basicConstraints CA:TRUE is missing)"};

struct StoredCertificate {
  std::string file;         // path of the entry in the store
  std::string sha256;       // 64 lowercase hex digits of the DER form
  std::string subject;      // the subject in RFC 2253 form
  std::string common_name;  // the subject's common name, empty when none
};

class RootStore {
 public:
  explicit RootStore(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }

  // Adds every certificate of the file at cert_path (PEM with one or more
  // certificates, or one DER certificate), read link-safely. All of them are
  // checked before any is written: a file with no certificate fails with
  // kErrNotCertificate, one with a certificate that is not a CA with
  // kErrNotCACertificate, and the store is left unchanged. An entry that is
  // already there is rewritten with the same content.
  Result<std::vector<StoredCertificate>> Add(std::string_view cert_path) const;

  // Deletes every entry whose subject common name is exactly name; answers how
  // many were deleted (0 when none was there, which is no error).
  Result<int> DeleteByName(std::string_view name) const;

  // The entries in file-name order; files that are not entries of this form,
  // or do not parse, are passed over. A missing folder is an empty store.
  Result<std::vector<StoredCertificate>> List() const;

 private:
  std::string dir_;
};

}  // namespace tovra::platformops
