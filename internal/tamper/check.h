// The posture self-check: five probes run at once fill the first six fields
// of the posture record. This build answers as the Windows build does: the
// macOS tools (system proxy tool, extension lister, keychain) are never run,
// so the extension, launch-daemon and keychain probes report false; the
// system-proxy probe reads the environment and tries the local proxy; the
// interception probe works as on every platform.
//
// Also here: the scan for stale trusted roots of the maker with its cache,
// and the closed vocabularies of four posture fields.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/tamper/status.h"

namespace tovra::tamper {

// The model list of the Anthropic API: a provider the proxy intercepts.
inline constexpr std::string_view kInterceptProbeURL = "https://api.anthropic.com/v1/models";
inline constexpr std::string_view kAnthropicAPIHost = "api.anthropic.com";
// The default proxy port, not the configured one.
inline constexpr std::string_view kLocalProxyAddr = "127.0.0.1:9090";

struct CheckOptions {
  std::string probe_url{kInterceptProbeURL};
  std::string proxy_addr{kLocalProxyAddr};
  // The environment (HTTPS_PROXY and the like); empty: the process's.
  std::function<std::string(std::string_view)> getenv;
  // The trust store the probe verifies with; "": TOVRA_SYSTEM_CA_BUNDLE
  // when set, else the system bundle.
  std::string system_bundle;
  clock::Clock* clock = nullptr;
};

Status Check(const CheckOptions& options = {});

// The probe rules for the probe target and every redirect target: https
// only, and a loopback host or the Anthropic API host.
Result<void> ProbeRules(std::string_view url);

bool EnvProxyPointsAtLocal(const std::function<std::string(std::string_view)>& getenv);
bool LocalProxyListening(std::string_view addr);
// The direct probe, then the one through the local proxy.
bool CheckInterceptWorks(const CheckOptions& options);

struct StaleRoot {
  std::string fingerprint_sha256;
  std::chrono::system_clock::time_point not_after{};
  bool name_constrained = false;
};

struct StaleRootReport {
  bool fetched = false;
  int present = 0;
  std::vector<StaleRoot> stale;
  int unconstrained = 0;
  bool current_fingerprint = false;
};
// Answers from the cache at once and refreshes it in the background. On
// this build the maker's roots cannot be listed, so after the first refresh
// every call gives the listing error.
Result<StaleRootReport> CheckStaleTrustedRoots(std::string_view ca_cert_path);
// Fills the roots cache once on the calling thread (unless a refresh runs).
void PrimeTrustedRootsCache();
// Tests: replace the trusted-root lister (nullptr restores the default).
void SetTrustedRootListerForTest(std::function<Result<std::vector<std::string>>()> lister);
void ResetRootsCacheForTest();

const std::set<std::string>& LaneStateValues();
const std::set<std::string>& ExtensionStateValues();
const std::set<std::string>& V1ReadRuleStateValues();
const std::set<std::string>& V1ReadFilterStateValues();

}  // namespace tovra::tamper
