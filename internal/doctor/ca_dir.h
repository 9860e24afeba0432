// Which folder the agents of a machine are pointed at for the interception
// CA, and whether the copies there (the user-space mirror and the PEM
// bundles) carry the authoritative, root-owned root.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::doctor {

struct CADirResolution {
  std::string dir;
  bool mirror_present = false;
  std::string other_user_divergence;
  bool no_root_copy = false;
  std::string authoritative_fp;
  std::string mirror_fp;
};

// The copies disagree, or cannot be compared. Carried as an error's detail.
struct CADivergenceError : ErrorDetail {
  std::string authoritative_path;
  std::string mirror_path;
  std::string authoritative_fp;
  std::string mirror_fp;
  bool unverifiable = false;
  std::string bundle_problem;
  bool root_bundle_problem = false;

  std::string Message() const;
  std::string Remedy() const;
};

// A fingerprint's first 16 characters; "unreadable" when empty.
std::string ShortFP(std::string_view fp);
// SHA-256 of DER bytes, 64 lowercase hexadecimal digits.
std::string DERFingerprint(std::string_view der);
// The fingerprint of the one CERTIFICATE block in the file.
Result<std::string> CertFingerprintSHA256(const std::string& path);
// Nothing when the bundle holds a certificate with the authoritative
// fingerprint and the product's CA subject; else the reason.
Status BundleCarriesRoot(const std::string& bundle, std::string_view authoritative_fp);

// One home (may be empty) against the root data folder. The resolution is
// filled as far as it got, also with an error (whose detail is a
// CADivergenceError).
struct HomeResolution {
  CADirResolution res;
  std::optional<Error> err;
};
HomeResolution ResolveAgentFacingCADir(const std::string& home, const std::string& root_data_dir);
// The first home's answer, with the first other home's error as
// other_user_divergence.
HomeResolution AggregateAcrossHomes(const std::vector<std::string>& homes, const std::string& root_data_dir);
// The console user's, the running user's, HOME, then the profile folders of
// profiles_root; cleaned, duplicates and system homes skipped.
std::vector<std::string> CandidateHomeDirsFrom(const std::string& profiles_root);

}  // namespace tovra::doctor
