#include "internal/doctor/ca_dir.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "internal/crypto/pem.h"
#include "internal/intercept/policy.h"
#include "internal/onboard/home.h"
#include "internal/paths/filepath.h"
#include "internal/safeopen/safeopen.h"

namespace tovra::doctor {
namespace {

constexpr std::size_t kCertFileCap = 1 << 20;

Result<std::string> ReadSmall(const std::string& path) { return safeopen::ReadFileNoFollow(path, kCertFileCap); }

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Subject CN exactly "Tovra Proxy CA" and one O exactly "Tovra Security".
bool IsTovraCASubject(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!cert) return false;
  X509_NAME* name = X509_get_subject_name(cert.get());
  auto entries = [&](int nid) {
    std::vector<std::string> out;
    for (int i = -1; (i = X509_NAME_get_index_by_NID(name, nid, i)) >= 0;) {
      ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
      unsigned char* utf8 = nullptr;
      const int n = ASN1_STRING_to_UTF8(&utf8, s);
      if (n >= 0) out.emplace_back(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
      OPENSSL_free(utf8);
    }
    return out;
  };
  const auto cn = entries(NID_commonName);
  const auto org = entries(NID_organizationName);
  // The last CN is the one a certificate library reports as its common name.
  return !cn.empty() && cn.back() == "Tovra Proxy CA" && std::find(org.begin(), org.end(), "Tovra Security") != org.end();
}

bool ParsesAsCert(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  X509_free(c);
  return c != nullptr;
}

Error Divergence(CADivergenceError d) {
  const std::string text = d.Message();
  return Error(text).WithDetail(std::make_shared<CADivergenceError>(std::move(d)));
}

}  // namespace

std::string CADivergenceError::Message() const {
  if (!bundle_problem.empty()) return "CA bundle divergence: " + bundle_problem;
  return fmt::format(
      "CA divergence: {} (SHA-256 {}) does not match the authoritative {} (SHA-256 {}). Both certs carry the subject "
      "'O=Tovra Security, CN=Tovra Proxy CA', so no client can tell them apart by name. The authoritative one is "
      "what the daemon signs with and what the system keychain trusts; the mirror is stale or was minted by a "
      "separate root-run command against a different data dir",
      mirror_path, ShortFP(mirror_fp), authoritative_path, ShortFP(authoritative_fp));
}

std::string CADivergenceError::Remedy() const {
  if (!root_bundle_problem) {
    return "re-run `sudo tovra setup` to re-derive the mirror from /var/lib/tovra/ca (it overwrites the mirror "
           "unconditionally). Do NOT re-trust or replace the root CA on a machine with running agent sessions: "
           "NODE_EXTRA_CA_CERTS is read once at process start, so swapping the root breaks every live session.";
  }
  return fmt::format(
      "the ROOT CA bundle is the broken artifact, so re-deriving the mirror will not help. Rebuild it: `sudo rm {}` "
      "then restart the daemon (`sudo launchctl kickstart -k system/com.tovra.security`), which calls "
      "crypto.EnsureBundle. Do NOT re-trust or replace the root CA itself on a machine with running agent sessions: "
      "NODE_EXTRA_CA_CERTS is read once at process start, so swapping the root breaks every live session.",
      authoritative_path);
}

std::string ShortFP(std::string_view fp) {
  if (fp.empty()) return "unreadable";
  return std::string(fp.substr(0, 16));
}

std::string DERFingerprint(std::string_view der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

Result<std::string> CertFingerprintSHA256(const std::string& path) {
  auto data = ReadSmall(path);
  if (!data) return Fail(data.error());
  std::string_view rest = *data;
  int count = 0;
  std::string first;
  while (auto b = crypto::DecodePem(rest, &rest)) {
    if (b->type != "CERTIFICATE") continue;
    if (count++ == 0) first = b->bytes;
  }
  if (count == 0) return Fail(Error(fmt::format("{} contains no PEM CERTIFICATE block", path)));
  if (count > 1) {
    return Fail(Error(fmt::format(
        "{} contains {} CERTIFICATE blocks; a CA cert file handed to agents as NODE_EXTRA_CA_CERTS must hold exactly "
        "ONE root, because TLS libraries trust every block in it \u2014 extra blocks are additional trust anchors",
        path, count)));
  }
  return DERFingerprint(first);
}

Status BundleCarriesRoot(const std::string& bundle, std::string_view authoritative_fp) {
  auto data = ReadSmall(bundle);
  if (!data) return Fail(Wrap(data.error(), fmt::format("cannot read CA bundle {}", bundle)));
  std::string_view rest = *data;
  int with_subject = 0;
  std::vector<std::string> others;
  while (auto b = crypto::DecodePem(rest, &rest)) {
    if (b->type != "CERTIFICATE" || !ParsesAsCert(b->bytes) || !IsTovraCASubject(b->bytes)) continue;
    ++with_subject;
    const std::string fp = DERFingerprint(b->bytes);
    if (fp == authoritative_fp) return {};
    others.push_back(ShortFP(fp));
  }
  return Fail(Error(fmt::format(
      "CA bundle {} does not contain the authoritative Tovra root (SHA-256 {}); it carries {} cert(s) with the Tovra "
      "CA subject instead ({}). Every tool reading SSL_CERT_FILE/REQUESTS_CA_BUNDLE from this bundle will reject the "
      "leaves our proxy mints",
      bundle, ShortFP(authoritative_fp), with_subject, fmt::join(others, ", "))));
}

HomeResolution ResolveAgentFacingCADir(const std::string& home, const std::string& root_data_dir) {
  HomeResolution out;
  CADirResolution& r = out.res;
  const std::string root_ca = paths::Join({root_data_dir, "ca"});
  const std::string authoritative = paths::Join({root_ca, "tovra-ca.crt"});
  const std::string root_bundle = paths::Join({root_ca, "tovra-ca-bundle.pem"});
  const std::string mirror = home.empty() ? "" : paths::Join({home, ".tovra", "ca", "tovra-ca.crt"});
  r.mirror_present = !home.empty() && Exists(mirror);

  struct stat st {};
  if (::stat(root_ca.c_str(), &st) != 0) {
    if (r.mirror_present) {
      r.dir = paths::Join({home, ".tovra"});
      auto fp = CertFingerprintSHA256(mirror);
      if (!fp) {
        CADivergenceError d;
        d.authoritative_path = "(none \u2014 no " + root_ca + ")";
        d.mirror_path = mirror;
        d.unverifiable = true;
        d.bundle_problem = fmt::format(
            "the only CA on this machine is the user-space one at {}, and it is not usable as a sole trust anchor: "
            "{}. There is no root-owned copy to compare against, so this cannot be called healthy",
            mirror, fp.error().Text());
        out.err = Divergence(std::move(d));
        return out;
      }
      r.mirror_fp = *fp;
    } else {
      auto policy = intercept::LoadPolicy("");
      r.dir = policy ? intercept::ResolveDataDir(policy->data_dir) : std::string();
    }
    r.no_root_copy = true;
    return out;
  }

  r.dir = root_data_dir;
  auto afp = CertFingerprintSHA256(authoritative);
  if (!afp) {
    CADivergenceError d;
    d.authoritative_path = authoritative;
    d.mirror_path = r.mirror_present ? mirror : "";
    d.unverifiable = true;
    d.bundle_problem = fmt::format(
        "the authoritative CA cert {} is not usable as a trust anchor: {}. This is the file agents are handed as "
        "NODE_EXTRA_CA_CERTS, and TLS libraries trust every certificate in it",
        authoritative, afp.error().Text());
    out.err = Divergence(std::move(d));
    return out;
  }
  r.authoritative_fp = *afp;
  if (r.mirror_present) {
    auto mfp = CertFingerprintSHA256(mirror);
    if (mfp) r.mirror_fp = *mfp;
    if (!mfp || *mfp != r.authoritative_fp) {
      CADivergenceError d;
      d.authoritative_path = authoritative;
      d.mirror_path = mirror;
      d.authoritative_fp = r.authoritative_fp;
      d.mirror_fp = mfp ? *mfp : "";
      out.err = Divergence(std::move(d));
      return out;
    }
  }
  std::vector<std::string> bundles = {root_bundle};
  if (!home.empty()) bundles.push_back(paths::Join({home, ".tovra", "ca", "tovra-ca-bundle.pem"}));
  for (const auto& b : bundles) {
    if (!Exists(b)) continue;
    if (auto st2 = BundleCarriesRoot(b, r.authoritative_fp); !st2) {
      CADivergenceError d;
      d.authoritative_path = root_bundle;
      d.mirror_path = b;
      d.authoritative_fp = r.authoritative_fp;
      d.bundle_problem = st2.error().Text();
      d.root_bundle_problem = b == root_bundle;
      out.err = Divergence(std::move(d));
      return out;
    }
  }
  return out;
}

HomeResolution AggregateAcrossHomes(const std::vector<std::string>& homes, const std::string& root_data_dir) {
  if (homes.empty()) return ResolveAgentFacingCADir("", root_data_dir);
  HomeResolution primary = ResolveAgentFacingCADir(homes[0], root_data_dir);
  std::optional<Error> other;
  for (std::size_t i = 1; i < homes.size(); ++i) {
    HomeResolution h = ResolveAgentFacingCADir(homes[i], root_data_dir);
    if (h.err && !other) other = h.err;
  }
  if (primary.err) return primary;
  if (other) primary.res.other_user_divergence = other->Text();
  return primary;
}

std::vector<std::string> CandidateHomeDirsFrom(const std::string& profiles_root) {
  std::vector<std::string> out;
  auto add = [&](const std::string& h) {
    if (h.empty()) return;
    const std::string c = paths::Clean(h);
    if (c == "/" || c == "/var/root" || c == "/root") return;
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  };
  if (auto console = onboard::ConsoleUserHome()) add(*console);
  const char* home = std::getenv("HOME");
  // The running user's home folder and HOME are one value on this build.
  if (home != nullptr) add(home);
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(profiles_root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    if (!it->is_directory(tec) || tec) continue;
    const std::string name = it->path().filename().string();
    if (name == "Shared" || name.empty() || name[0] == '.') continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) add(paths::Join({profiles_root, n}));
  return out;
}

}  // namespace tovra::doctor
