#include "internal/cloud/pin.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "internal/cloud/pin_roots.h"
#include "internal/log/log.h"
#include "internal/paths/filepath.h"
#include "internal/platform/build.h"
#include "internal/textfmt/ascii.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/space.h"
#include "internal/textfmt/utf8.h"

namespace tovra::cloud {
namespace {

std::string Q(std::string_view s) { return textfmt::QuoteText(s); }

std::string StripOneDot(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// The first code point at or above 128, when there is one.
std::optional<char32_t> FirstNonASCII(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    return textfmt::DecodeRune(s.substr(i)).rune;
  }
  return std::nullopt;
}

std::mutex table_mu;
std::optional<PinTable>& TableOverride() {
  static std::optional<PinTable> t;
  return t;
}

}  // namespace

PinTable CurrentPinTable() {
  std::lock_guard lock(table_mu);
  if (TableOverride()) return *TableOverride();
  return PinTable{"tovra.io", EmbeddedPinnedRoots()};
}

void SetPinTableForTesting(std::optional<PinTable> table) {
  std::lock_guard lock(table_mu);
  TableOverride() = std::move(table);
}

const PinEnvLookup& ProcessPinEnv() {
  static const PinEnvLookup env = [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v == nullptr ? std::string() : std::string(v);
  };
  return env;
}

std::string_view PinModeName(PinMode mode) {
  switch (mode) {
    case PinMode::kBundledRoots: return "bundled-roots";
    case PinMode::kOperatorCA: return "operator-ca";
    case PinMode::kLoopback: return "not-applicable-loopback-plaintext";
    case PinMode::kRefuse: return "refuse";
    case PinMode::kOperatorDisabled: return "operator-disabled";
  }
  return "unknown";
}

std::string_view PinModeReportWord(PinMode mode) {
  switch (mode) {
    case PinMode::kBundledRoots: return "bundled";
    case PinMode::kOperatorCA: return "operator_ca";
    case PinMode::kLoopback: return "loopback";
    case PinMode::kOperatorDisabled: return "disabled";
    case PinMode::kRefuse: break;
  }
  return "refused";
}

Result<LooseURL> ParseLooseURL(std::string_view url) {
  LooseURL out;
  std::string_view rest = url;
  // A scheme: a letter, then letters, digits, "+", "-", ".", up to ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return Fail(Errorf("parse {}: missing protocol scheme", Q(url)));
      out.scheme = textfmt::LowerASCII(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    break;
  }
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(Errorf("parse {}: net/url: invalid control character in URL", Q(url)));
    }
  }
  if (!rest.starts_with("//")) return out;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return Fail(Errorf("parse {}: missing ']' in host", Q(url)));
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && (after.front() != ':' ||
                           after.substr(1).find_first_not_of("0123456789") != std::string_view::npos)) {
      return Fail(Errorf("parse {}: invalid port {} after host", Q(url), Q(after)));
    }
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    if (port.find_first_not_of("0123456789") != std::string_view::npos) {
      return Fail(Errorf("parse {}: invalid port {} after host", Q(url), Q(host.substr(colon))));
    }
    host = host.substr(0, colon);
  }
  out.host = std::string(host);
  return out;
}

bool IsLoopback(std::string_view host) {
  std::string h(host);
  unsigned char b[16];
  if (inet_pton(AF_INET, h.c_str(), b) == 1) return b[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), b) == 1) {
    static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(b, kOne, 16) == 0) return true;
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(b, kMapped, 12) == 0 && b[12] == 127;
  }
  return false;
}

PinDecision DecidePin(std::string_view url, const PinEnvLookup& env) {
  auto refuse = [](std::string reason) { return PinDecision{PinMode::kRefuse, std::move(reason)}; };
  auto parsed = ParseLooseURL(url);
  if (!parsed) return refuse(fmt::format("API URL {} does not parse ({})", Q(url), parsed.error().Text()));
  if (auto c = FirstNonASCII(parsed->host)) {
    return refuse(fmt::format(
        "API URL host {} contains the non-ASCII character {} — refusing, because Unicode case folding can map a "
        "different domain onto ours (U+0130 folds to plain \"i\")",
        Q(parsed->host), textfmt::QuoteRune(*c)));
  }
  const std::string host = StripOneDot(textfmt::LowerASCII(parsed->host));
  const std::string& scheme = parsed->scheme;
  if (host.empty()) return refuse(fmt::format("API URL {} has no host", Q(url)));
  if (IsLoopback(host)) return {PinMode::kLoopback, ""};
  if (scheme == "http") {
    if (host == "localhost") {
      return refuse(fmt::format(
          "API URL {} uses the NAME \"localhost\", which this client resolves through a chain that falls back to "
          "public DNS — a spoofed answer would send the deploy token in cleartext off-box. Use the literal "
          "127.0.0.1 (or [::1]) instead.",
          Q(url)));
    }
    return refuse(fmt::format(
        "API URL {} is plaintext http to non-loopback host {} — the deploy token would be sent in the clear; use "
        "https",
        Q(url), Q(host)));
  }
  if (scheme != "https") return refuse(fmt::format("API URL {} has unsupported scheme {}", Q(url), Q(scheme)));

  const std::string ca_file = env("TOVRA_API_CA_FILE");
  if (!ca_file.empty()) {
    const std::string raw_host(textfmt::TrimSpace(env("TOVRA_API_CA_HOST")));
    if (auto c = FirstNonASCII(raw_host)) {
      return refuse(fmt::format("{}={} contains a non-ASCII character {} — see the host note in decidePin",
                                "TOVRA_API_CA_HOST", Q(raw_host), textfmt::QuoteRune(*c)));
    }
    const std::string ca_host = StripOneDot(textfmt::LowerASCII(raw_host));
    if (ca_host.empty()) {
      return refuse(fmt::format(
          "{} is set but {} is not. A CA bundle authenticates the AUTHORITY, not the HOST — an inspection CA signs "
          "every name it inspects, so without the expected host this would accept any endpoint. Set {}={} to pin "
          "this bundle to the host you mean.",
          "TOVRA_API_CA_FILE", "TOVRA_API_CA_HOST", "TOVRA_API_CA_HOST", host));
    }
    if (ca_host == host) return {PinMode::kOperatorCA, ca_file};
    return refuse(fmt::format(
        "{}={} does not match the API host {} — refusing rather than trusting a bundle that was configured for a "
        "different endpoint",
        "TOVRA_API_CA_HOST", Q(ca_host), Q(host)));
  }

  const std::string domain = CurrentPinTable().production_domain;
  const bool production = host == domain || host.ends_with("." + domain);
  const bool pin_off = !env("TOVRA_DISABLE_TLS_PIN").empty();
  if (production) {
    if (!pin_off) return {PinMode::kBundledRoots, ""};
    log::Warn(
        "TLS pin: {} is set — certificate pinning is OFF for production host {}. This machine will trust any CA in "
        "its system store, including an interception CA. Unset {} to restore pinning.",
        "TOVRA_DISABLE_TLS_PIN", Q(host), "TOVRA_DISABLE_TLS_PIN");
    return {PinMode::kOperatorDisabled, ""};
  }
  if (!pin_off) {
    return refuse(fmt::format(
        "custom API endpoint {} is not a {} host and no certificate authority was configured for it. Set "
        "{}=/path/to/ca.pem to pin it, or {}=1 to accept system roots. Refusing rather than silently trusting every "
        "CA in the system store.",
        Q(host), domain, "TOVRA_API_CA_FILE", "TOVRA_DISABLE_TLS_PIN"));
  }
  log::Warn("TLS pin: {} is set — connecting to custom endpoint {} with system roots and no pin.",
            "TOVRA_DISABLE_TLS_PIN", Q(host));
  return {PinMode::kOperatorDisabled, ""};
}

Status CheckAPIURL(std::string_view url, const PinEnvLookup& env) {
  PinDecision d = DecidePin(url, env);
  if (d.mode == PinMode::kRefuse) return Fail(Error(d.text));
  return {};
}

std::vector<std::string> CASPKIDigests(std::string_view pem) {
  std::vector<std::string> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    const bool usable = std::strcmp(name, "CERTIFICATE") == 0 && header != nullptr && header[0] == '\0';
    if (usable) {
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (cert != nullptr) {
        unsigned char* spki = nullptr;
        int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &spki);
        if (n > 0) {
          unsigned char digest[SHA256_DIGEST_LENGTH];
          SHA256(spki, static_cast<std::size_t>(n), digest);
          std::string hex;
          for (unsigned char c : digest) hex += fmt::format("{:02x}", c);
          out.push_back(std::move(hex));
          OPENSSL_free(spki);
        }
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Status RequireUnswappableAncestry(std::string_view dir) {
  struct stat st {};
  if (lstat(std::string(dir).c_str(), &st) != 0) {
    const int err = errno;
    Error cause = Error::FromErrno(err, fmt::format("lstat {}", dir));
    return Fail(WrapAs(cause, fmt::format("ancestor {} could not be checked: {}", Q(dir), cause.Text())));
  }
  // The Windows build has no check that shows the folders above a bundle can
  // only be replaced by administrators, so the operator CA never takes
  // effect there; this build keeps that answer.
  if (!platform::build().trust_anchor_ancestry_check) {
    return Fail(Errorf("ancestor {} ownership could not be determined on this platform", Q(dir)));
  }
  return Fail(Errorf("ancestor {}: no ownership check is built into this program", Q(dir)));
}

Result<std::string> ReadRootOwnedFile(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return Fail(Error(
        "must be an absolute path; a relative trust-anchor path resolves against whatever working directory the "
        "daemon happens to have"));
  }
  if (auto st = RequireUnswappableAncestry(paths::Dir(path)); !st) return Fail(st.error());
  return Fail(Error("unreachable"));
}

Result<outbound::Response> RefusingSender::DoLimited(const outbound::Request&, std::size_t) {
  return Fail(Errorf("tovra: refusing to contact the cloud API: {}", reason_));
}

PinApplied ApplyPinModeWithCA(httpclient::Options options, PinMode mode, std::string_view text) {
  auto refusing = [](std::string reason) {
    return PinApplied{std::make_shared<RefusingSender>(std::move(reason)), true, {}};
  };
  switch (mode) {
    case PinMode::kBundledRoots: {
      const PinTable table = CurrentPinTable();
      std::vector<std::string> failed;
      std::string pool;
      for (const PinnedRoot& root : table.roots) {
        BIO* bio = BIO_new_mem_buf(root.pem.data(), static_cast<int>(root.pem.size()));
        X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
        if (cert == nullptr) {
          failed.push_back(root.name);
        } else {
          pool += root.pem;
          if (!pool.ends_with('\n')) pool += '\n';
          X509_free(cert);
        }
        if (bio != nullptr) BIO_free(bio);
      }
      if (!failed.empty() || table.roots.empty()) {
        return refusing(fmt::format(
            "{} of {} pinned roots compiled into this binary did not parse ({}) — refusing to fall back to system "
            "roots with an incomplete anchor set",
            failed.size(), table.roots.size(), fmt::join(failed, ", ")));
      }
      options.trust = httpclient::Trust::kPool;
      options.pool_pem = std::move(pool);
      return PinApplied{std::make_shared<httpclient::Client>(std::move(options)), false, {}};
    }
    case PinMode::kOperatorCA: {
      auto bytes = ReadRootOwnedFile(text);
      if (!bytes) {
        return refusing(fmt::format("{}={} rejected: {}", "TOVRA_API_CA_FILE", Q(text), bytes.error().Text()));
      }
      if (CASPKIDigests(*bytes).empty()) {
        return refusing(fmt::format("{}={} contained no usable PEM certificate", "TOVRA_API_CA_FILE", Q(text)));
      }
      options.trust = httpclient::Trust::kPool;
      options.pool_pem = *bytes;
      log::Info("TLS pin: verifying the cloud API against the operator CA bundle at {}", Q(text));
      return PinApplied{std::make_shared<httpclient::Client>(std::move(options)), false, std::move(*bytes)};
    }
    case PinMode::kLoopback:
    case PinMode::kOperatorDisabled:
      options.trust = httpclient::Trust::kSystem;
      return PinApplied{std::make_shared<httpclient::Client>(std::move(options)), false, {}};
    case PinMode::kRefuse:
      log::Warn("TLS pin: {}", text);
      return refusing(std::string(text));
  }
  return refusing(fmt::format(
      "internal error: unhandled TLS pin mode {} ({}) — refusing rather than connecting unverified",
      static_cast<int>(mode), PinModeName(mode)));
}

PinningResult ApplyPinningReport(httpclient::Options options, std::string_view url, const PinEnvLookup& env) {
  PinDecision d = DecidePin(url, env);
  PinApplied applied = ApplyPinModeWithCA(std::move(options), d.mode, d.text);
  PinningResult out;
  out.mode = d.mode;
  out.sender = std::move(applied.sender);
  out.report.mode = applied.refusing ? "refused" : std::string(PinModeReportWord(d.mode));
  if (d.mode == PinMode::kOperatorCA && !applied.refusing) out.report.ca_spki_sha256 = CASPKIDigests(applied.bundle);
  out.report.api_url_override = !env("TOVRA_API_URL").empty();
  return out;
}

}  // namespace tovra::cloud
