// The corporate upstream proxy: chosen once when the proxy is built (the
// configured value, TOVRA_UPSTREAM_PROXY, HTTPS_PROXY / https_proxy; never
// HTTP_PROXY and never the system setting on this build), the NO_PROXY
// bypass, and the counters of every outbound dial with the health verdict
// derived from them. Credentials of the proxy URL never reach a log line or
// an error text: the URL is always shown redacted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/netaddr/cidr.h"

namespace tovra::forwardproxy {

struct ProxyURL {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // without brackets
  std::string port;    // always set (8080 for http, 443 for https by default)
  bool has_user = false;
  std::string user;      // decoded
  std::string password;  // decoded; empty when unset

  // host:port, an IPv6 host in brackets.
  std::string HostPort() const;
};

// Trimmed; "http://" put in front of a text without "://"; scheme http or
// https; a host required; the default port filled in. Path, query and
// fragment are ignored. Errors never repeat the user information.
Result<ProxyURL> ParseProxyURL(std::string_view text);

// "<nil>" for none; otherwise the URL with any user information replaced by
// the bare user name "REDACTED".
std::string RedactProxyURL(const std::optional<ProxyURL>& url);

struct UpstreamProxyConfig {
  std::optional<ProxyURL> url;  // none: direct
  std::string no_proxy;
  std::string source;  // "config", "env", "scutil" or "none"

  bool Configured() const { return url.has_value(); }
  // "upstream=direct", or "upstream=%s source=%s no_proxy=%q" with the
  // redacted URL.
  std::string String() const;
};

// Seams of the discovery: the environment and the resolver used to confirm
// that a named proxy is not the daemon's own listener.
struct DiscoveryEnv {
  std::function<std::string(std::string_view)> getenv;
  std::function<Result<std::vector<netaddr::Addr>>(std::string_view host)> resolve;
};
DiscoveryEnv ProcessDiscoveryEnv();

UpstreamProxyConfig DiscoverUpstreamProxy(int listener_port, std::string_view configured,
                                          const DiscoveryEnv& env = ProcessDiscoveryEnv());

// Whether url would make the daemon proxy to itself: the listener's port on
// localhost, a loopback or unspecified literal, or a name that resolves to
// one (or does not resolve within 2 s).
bool SelfExclusion(const ProxyURL& url, int listener_port, const DiscoveryEnv& env);

// The standard NO_PROXY rules of HTTP clients: comma-separated, trimmed,
// lower case; "*" exempts all; CIDR ranges and IP addresses exempt literals;
// a name exempts itself and its sub-domains, ".name" and "*.name" only the
// sub-domains; "host:port" applies to that port only; localhost and
// loopback literals are always exempt.
class NoProxyMatcher {
 public:
  explicit NoProxyMatcher(std::string_view list);
  // Whether a dial to host:port goes direct.
  bool Bypass(std::string_view host, std::string_view port) const;

 private:
  struct IPRule {
    netaddr::Prefix prefix;
    std::string port;
  };
  struct DomainRule {
    std::string suffix;  // begins with "."
    std::string port;
    bool match_host = false;
  };
  bool all_ = false;
  std::vector<IPRule> ips_;
  std::vector<DomainRule> domains_;
};

struct UpstreamStats {
  std::int64_t dial_direct = 0, dial_via_proxy = 0, proxy_connect_failed = 0, proxy_connect_refused_status = 0,
               upstream_tls_failed = 0, direct_dial_failed = 0, bypassed = 0, target_rejected = 0, client_aborted = 0,
               destination_unresolvable = 0;
  bool configured = false;
  std::string source;
  // The epoch (zero) when never.
  std::chrono::system_clock::time_point direct_last_success_at{}, direct_last_failure_at{}, proxy_last_success_at{},
      proxy_last_failure_at{};

  bool HealthyAt(std::chrono::system_clock::time_point now) const;
  bool Healthy() const { return HealthyAt(std::chrono::system_clock::now()); }
  // The health record's JSON: the keys in declared order, a time never set
  // as the zero time stamp "0001-01-01T00:00:00Z".
  std::string ToJSON() const;
};

// The dial counters; every cell atomic, never reset.
struct UpstreamMetrics {
  std::atomic<std::int64_t> dial_direct{0}, dial_via_proxy{0}, proxy_connect_failed{0},
      proxy_connect_refused_status{0}, upstream_tls_failed{0}, direct_dial_failed{0}, bypassed{0}, target_rejected{0},
      client_aborted{0}, destination_unresolvable{0};
  std::atomic<std::int64_t> last_direct_ok_nano{0}, last_direct_fail_nano{0}, last_proxy_ok_nano{0},
      last_proxy_fail_nano{0};

  void MarkDirectOK();
  void MarkDirectFail();
  void MarkProxyOK();
  void MarkProxyFail();
  // Classifies one failed dial step: a client abort and a name that does not
  // exist are counted apart and never mark the path failed.
  void NoteFailure(bool client_aborted, bool name_not_found, std::atomic<std::int64_t>& counter, bool via_proxy);
  UpstreamStats Snapshot(const UpstreamProxyConfig& cfg) const;
};

}  // namespace tovra::forwardproxy
