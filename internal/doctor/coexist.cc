#include "internal/doctor/coexist.h"

#include <cstdlib>

#include <fmt/format.h>

#include "internal/crypto/trust_bundle.h"
#include "internal/forwardproxy/upstream.h"
#include "internal/paths/paths.h"
#include "internal/safeopen/safeopen.h"

namespace tovra::doctor {
namespace {

constexpr std::string_view kRederiveAdvice =
    "re-run `sudo tovra setup` to re-derive the mirror from /var/lib/tovra/ca (it overwrites the mirror "
    "unconditionally). Do NOT re-trust or replace the root CA on a machine with running agent sessions: "
    "NODE_EXTRA_CA_CERTS is read once at process start, so swapping the root breaks every live session.";

// TOVRA_LOCAL_MODE as the daemon reads it; a command-line process never
// sets the process-wide flag, so the environment alone decides here.
bool LocalModeFromEnv() {
  const char* v = std::getenv("TOVRA_LOCAL_MODE");
  if (v == nullptr) return false;
  const std::string s(v);
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

}  // namespace

DoctorCheck CAMirrorCheckFromResolution(const std::optional<Error>& err, const CADirResolution& res,
                                        const std::string& root_data_dir) {
  const std::string name = "ca-mirror-agrees";
  if (err) {
    const auto* d = As<CADivergenceError>(*err);
    return {name, Severity::kCrit, d != nullptr && d->unverifiable ? "unverifiable" : "diverged", err->Text(),
            d != nullptr ? d->Remedy() : std::string(kRederiveAdvice)};
  }
  if (res.no_root_copy) {
    return {name, Severity::kWarn, "no root copy",
            fmt::format("there is no root-owned CA under {}, so the user-space copy at {} could not be verified "
                        "against anything. It is self-consistent, but a trust anchor in a user-writable directory is "
                        "the only one this machine has",
                        root_data_dir, res.dir),
            "run `sudo tovra setup` to create the root-owned CA and derive the mirror from it"};
  }
  if (!res.other_user_divergence.empty()) {
    return {name, Severity::kWarn, "other user diverged",
            fmt::format("this user's CA state is consistent (agents use {}), but another user's CA copy on this "
                        "machine is diverged: {}",
                        res.dir, res.other_user_divergence),
            "have that user re-run `sudo tovra setup`; their agents are currently pointed at a CA the machine does "
            "not trust"};
  }
  if (res.mirror_present) {
    return {name, Severity::kOK, "agrees",
            fmt::format("user-space CA mirror matches the authoritative CA (SHA-256 {}), agents use {}",
                        ShortFP(res.authoritative_fp), res.dir),
            ""};
  }
  return {name, Severity::kOK, "no mirror", fmt::format("no user-space CA mirror; agents are pointed at {} directly", res.dir),
          ""};
}

DoctorCheck CheckCAMirrorAgrees(const std::string& root_data_dir) {
  HomeResolution r = AggregateAcrossHomes(CandidateHomeDirsFrom(paths::UserProfilesRoot()), root_data_dir);
  return CAMirrorCheckFromResolution(r.err, r.res, root_data_dir);
}

DoctorCheck CheckTrustBundleCoversAdminRoots(const std::string& root_data_dir) {
  const std::string name = "trust-bundle-admin-roots";
  const HomeResolution r = AggregateAcrossHomes(CandidateHomeDirsFrom(paths::UserProfilesRoot()), root_data_dir);
  const std::string bundle = crypto::BundlePath(r.res.dir);
  if (auto data = safeopen::ReadFileNoFollow(bundle, 1 << 20); !data) {
    return {name, Severity::kWarn, "no bundle", fmt::format("cannot read {}: {}", bundle, data.error().Text()),
            "run `sudo tovra setup` to create the CA bundle"};
  }
  return {name, Severity::kOK, "n/a", "platform has no separate admin trust store", ""};
}

DoctorCheck CheckUpstreamEgressReachable() {
  const std::string name = "upstream-egress";
  // 9090: the daemon's own proxy port, so a setting that names it is skipped.
  const forwardproxy::UpstreamProxyConfig up = forwardproxy::DiscoverUpstreamProxy(9090, "");
  if (!up.Configured()) return {name, Severity::kOK, "direct", "no upstream proxy configured or required", ""};
  return {name, Severity::kOK, forwardproxy::RedactProxyURL(up.url),
          fmt::format("upstream traffic chains through the {} proxy", up.source), ""};
}

std::string TokenSourceLabel(std::string_view source) {
  if (source == "env") return "environment variable";
  if (source == "file") return "config file";
  if (source == "managed_pref") return "MDM managed preferences";
  return "unknown source";
}

DoctorCheck TenantBindingFrom(const Result<cloud::DaemonConfig>& cfg, const std::string& config_path) {
  const std::string name = "tenant-binding";
  if (!cfg) {
    if (IsPermission(cfg.error())) {
      return {name, Severity::kWarn, "unreadable-without-sudo",
              fmt::format("{} is root-owned 0600, so this check cannot read it as the current user \u2014 tenant "
                          "binding is UNKNOWN, not broken",
                          config_path),
              "sudo tovra doctor"};
    }
    return {name, Severity::kCrit, "unreadable",
            fmt::format("daemon config at {} could not be loaded: {}", config_path, cfg.error().Text()),
            "inspect " + config_path + " \u2014 a malformed file is a hard error by design"};
  }
  if (!cfg->managed_pref_error.empty()) {
    return {name, Severity::kCrit, "mdm-profile-unreadable", cfg->managed_pref_error,
            "sudo defaults read '/Library/Managed Preferences/com.tovra.security' \u2014 then re-push the "
            "configuration profile from the MDM"};
  }
  if (LocalModeFromEnv() || cfg->local_mode.Bool()) {
    std::string msg =
        "LOCAL MODE is set, so cloud sync is disabled and this daemon forwards nothing regardless of its token";
    if (!cfg->token.empty()) msg += " \u2014 a deploy token IS present and is being ignored";
    return {name, Severity::kWarn, "local-mode", msg,
            "if this host is meant to report, remove `local_mode` from " + config_path +
                " and unset TOVRA_LOCAL_MODE, then restart the daemon"};
  }
  if (!cfg->token.empty()) {
    const std::string label = TokenSourceLabel(cfg->token_source.value);
    return {name, Severity::kOK, "bound:" + label, "tenant bound via " + label, ""};
  }
  return {name, Severity::kWarn, "unbound",
          "no deploy token from any source (config file, MDM managed preferences, or env) \u2014 this daemon is "
          "enrolled to no tenant and will forward nothing",
          "scope the Tovra configuration profile (domain com.tovra.security) to this Mac in the MDM, or run: sudo "
          "--preserve-env=TOVRA_DEPLOY_TOKEN tovra setup (with the token exported in TOVRA_DEPLOY_TOKEN; never in "
          "argv)"};
}

DoctorCheck CheckTenantBinding() {
  const std::string path = cloud::DefaultConfigPath();
  return TenantBindingFrom(cloud::LoadDaemonConfig(path), path);
}

}  // namespace tovra::doctor
