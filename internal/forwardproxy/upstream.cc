#include "internal/forwardproxy/upstream.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "internal/forwardproxy/guard.h"
#include "internal/forwardproxy/target.h"
#include "internal/json/writer.h"
#include "internal/log/log.h"
#include "internal/textfmt/ascii.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/rfc3339.h"
#include "internal/textfmt/space.h"

namespace tovra::forwardproxy {
namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool IsLocalIP(const netaddr::Addr& a) {
  bool zero = true;
  for (int i = 0; i < (a.v4 ? 4 : 16); ++i) zero = zero && a.bytes[i] == 0;
  if (zero) return true;
  if (a.v4) return a.bytes[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[15] == 1;
}

std::int64_t NowNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::chrono::system_clock::time_point FromNano(std::int64_t n) {
  if (n == 0) return {};
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(n)));
}

void WarnIfPlaintextCredentials(const ProxyURL& url, std::string_view source) {
  if (!url.has_user || url.scheme != "http") return;
  log::Warn(
      "upstream proxy: {} specifies credentials for a plaintext http:// proxy ({}). Proxy-Authorization is base64, "
      "not encryption, so anyone on-path can recover them. Prefer an https:// proxy URL, or a proxy that does not "
      "require authentication.",
      source, RedactProxyURL(url));
}

std::string FirstEnv(const DiscoveryEnv& env, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    std::string v(textfmt::TrimSpaceASCII(env.getenv(n)));
    if (!v.empty()) return v;
  }
  return "";
}

}  // namespace

std::string ProxyURL::HostPort() const { return JoinHostPort(host, port); }

Result<ProxyURL> ParseProxyURL(std::string_view text_in) {
  std::string_view text = textfmt::TrimSpaceASCII(text_in);
  if (text.empty()) return Fail(Error("empty proxy URL"));
  std::string full(text);
  if (full.find("://") == std::string::npos) full = "http://" + full;
  const std::size_t sep = full.find("://");
  ProxyURL u;
  const std::string raw_scheme = full.substr(0, sep);
  if (raw_scheme.empty()) return Fail(Error("parse proxy URL: missing protocol scheme"));
  for (char c : raw_scheme) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return Fail(Error("parse proxy URL: first path segment in URL cannot contain colon"));
  }
  u.scheme = textfmt::LowerASCII(raw_scheme);
  std::string_view rest = std::string_view(full).substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    u.has_user = true;
    const std::size_t colon = info.find(':');
    auto user = PercentDecode(info.substr(0, colon));
    auto pass = colon == std::string_view::npos ? std::optional<std::string>("") : PercentDecode(info.substr(colon + 1));
    // The user information itself is never part of the message.
    if (!user || !pass) return Fail(Error("parse proxy URL: invalid userinfo"));
    u.user = *user;
    u.password = *pass;
  }
  if (u.scheme != "http" && u.scheme != "https") {
    return Fail(Errorf("unsupported proxy scheme {} (only http and https)", textfmt::QuoteText(u.scheme)));
  }
  std::string port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail(Error("parse proxy URL: missing ']' in host"));
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail(Error("parse proxy URL: invalid port after host"));
      port = std::string(after.substr(1));
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = std::string(authority.substr(colon + 1));
  }
  for (char c : port) {
    if (c < '0' || c > '9') return Fail(Errorf("parse proxy URL: invalid port {} after host", textfmt::QuoteText(":" + port)));
  }
  if (u.host.empty()) {
    ProxyURL shown = u;
    return Fail(Errorf("proxy URL {} has no host", textfmt::QuoteText(RedactProxyURL(shown))));
  }
  u.port = !port.empty() ? port : (u.scheme == "https" ? "443" : "8080");
  return u;
}

std::string RedactProxyURL(const std::optional<ProxyURL>& url) {
  if (!url) return "<nil>";
  return fmt::format("{}://{}{}", url->scheme, url->has_user ? "REDACTED@" : "", url->HostPort());
}

std::string UpstreamProxyConfig::String() const {
  if (!Configured()) return "upstream=direct";
  return fmt::format("upstream={} source={} no_proxy={}", RedactProxyURL(url), source, textfmt::QuoteText(no_proxy));
}

DiscoveryEnv ProcessDiscoveryEnv() {
  DiscoveryEnv env;
  env.getenv = [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v != nullptr ? v : "");
  };
  env.resolve = [](std::string_view host) -> Result<std::vector<netaddr::Addr>> {
    // getaddrinfo has no deadline of its own: the lookup runs on a thread of
    // its own and is abandoned after 2 s.
    auto task = std::make_shared<std::packaged_task<Result<std::vector<netaddr::Addr>>()>>(
        [h = std::string(host)]() -> Result<std::vector<netaddr::Addr>> {
          addrinfo hints{};
          hints.ai_family = AF_UNSPEC;
          hints.ai_socktype = SOCK_STREAM;
          addrinfo* res = nullptr;
          if (int rc = getaddrinfo(h.c_str(), nullptr, &hints, &res); rc != 0) {
            return Fail(Errorf("lookup {}: {}", h, gai_strerror(rc)));
          }
          std::vector<netaddr::Addr> out;
          for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
            char buf[64];
            if (getnameinfo(p->ai_addr, p->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) continue;
            if (auto a = ParseIP(buf)) out.push_back(*a);
          }
          freeaddrinfo(res);
          return out;
        });
    auto fut = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (fut.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      return Fail(Errorf("lookup {}: i/o timeout", host));
    }
    return fut.get();
  };
  return env;
}

bool SelfExclusion(const ProxyURL& url, int listener_port, const DiscoveryEnv& env) {
  if (url.port != std::to_string(listener_port)) return false;
  const std::string host = textfmt::LowerASCII(url.host);
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (auto ip = ParseIP(url.host)) return IsLocalIP(*ip);
  auto addrs = env.resolve(url.host);
  if (!addrs) {
    log::Warn(
        "upstream proxy: cannot resolve {} to confirm it is not our own listener ({}); refusing it rather than risk "
        "the daemon proxying to itself",
        textfmt::QuoteText(url.host), addrs.error());
    return true;
  }
  for (const netaddr::Addr& a : *addrs) {
    if (IsLocalIP(a)) return true;
  }
  return false;
}

UpstreamProxyConfig DiscoverUpstreamProxy(int listener_port, std::string_view configured, const DiscoveryEnv& env) {
  const std::string no_proxy = FirstEnv(env, {"NO_PROXY", "no_proxy"});
  struct Candidate {
    std::string value;
    std::string_view source;
  };
  const std::vector<Candidate> candidates = {
      {std::string(configured), "config"},
      {env.getenv("TOVRA_UPSTREAM_PROXY"), "env"},
      {FirstEnv(env, {"HTTPS_PROXY", "https_proxy"}), "env"},
  };
  for (const Candidate& c : candidates) {
    if (textfmt::TrimSpaceASCII(c.value).empty()) continue;
    auto url = ParseProxyURL(c.value);
    if (!url) {
      log::Error("upstream proxy: ignoring unparseable {} value ({} bytes): {}", c.source, c.value.size(), url.error());
      continue;
    }
    WarnIfPlaintextCredentials(*url, c.source);
    if (!SelfExclusion(*url, listener_port, env)) return {*url, no_proxy, std::string(c.source)};
    log::Warn(
        "upstream proxy: ignoring {} value {} — it points at Tovra's own listener on port {}, which would make the "
        "daemon proxy to itself",
        c.source, textfmt::QuoteText(RedactProxyURL(*url)), listener_port);
  }
  // The system proxy setting supplies nothing on this build.
  return {std::nullopt, no_proxy, "none"};
}

NoProxyMatcher::NoProxyMatcher(std::string_view list) {
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string p = textfmt::LowerASCII(textfmt::TrimSpaceASCII(list.substr(0, comma)));
    if (!p.empty()) {
      if (p == "*") {
        all_ = true;
        return;
      }
      if (auto cidr = netaddr::ParsePrefix(p)) {
        ips_.push_back({netaddr::Masked(*cidr), ""});
      } else {
        std::string host = p, port;
        if (auto hp = SplitHostPort(p)) {
          host = hp->host;
          port = hp->port;
        }
        if (auto ip = ParseIP(host); ip && host.find('%') == std::string::npos) {
          ips_.push_back({netaddr::Prefix{*ip, ip->BitLen()}, port});
        } else if (!host.empty()) {
          if (host.starts_with("*.")) host = host.substr(1);
          DomainRule r;
          r.port = port;
          if (host.front() != '.') {
            r.match_host = true;
            host = "." + host;
          }
          r.suffix = host;
          domains_.push_back(std::move(r));
        }
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

bool NoProxyMatcher::Bypass(std::string_view host_in, std::string_view port) const {
  const std::string host = textfmt::LowerASCII(textfmt::TrimSpaceASCII(host_in));
  if (host == "localhost") return true;
  const auto ip = ParseIP(host);
  if (ip && ((ip->v4 && ip->bytes[0] == 127) || (!ip->v4 && IsLocalIP(*ip) && ip->bytes[15] == 1))) return true;
  if (all_) return true;
  if (ip) {
    for (const IPRule& r : ips_) {
      if (netaddr::Contains(r.prefix, *ip) && (r.port.empty() || r.port == port)) return true;
    }
  }
  for (const DomainRule& r : domains_) {
    const bool hit = host.ends_with(r.suffix) || (r.match_host && host == std::string_view(r.suffix).substr(1));
    if (hit && (r.port.empty() || r.port == port)) return true;
  }
  return false;
}

bool UpstreamStats::HealthyAt(std::chrono::system_clock::time_point now) const {
  constexpr std::chrono::seconds kWindow{60};
  if (target_rejected > 0) return false;
  const std::chrono::system_clock::time_point zero{};
  if (direct_last_failure_at != zero && now - direct_last_failure_at < kWindow) return false;
  if (proxy_last_failure_at != zero && now - proxy_last_failure_at < kWindow) return false;
  return true;
}

std::string UpstreamStats::ToJSON() const {
  auto stamp = [](std::chrono::system_clock::time_point t) {
    return t == std::chrono::system_clock::time_point{} ? std::string("0001-01-01T00:00:00Z")
                                                         : textfmt::FormatRFC3339Nano(t);
  };
  json::Writer w;
  w.BeginObject();
  w.IntField("dial_direct", dial_direct);
  w.IntField("dial_via_proxy", dial_via_proxy);
  w.IntField("proxy_connect_failed", proxy_connect_failed);
  w.IntField("proxy_connect_refused_status", proxy_connect_refused_status);
  w.IntField("upstream_tls_failed", upstream_tls_failed);
  w.IntField("direct_dial_failed", direct_dial_failed);
  w.IntField("bypassed", bypassed);
  w.IntField("target_rejected", target_rejected);
  w.IntField("client_aborted", client_aborted);
  w.IntField("destination_unresolvable", destination_unresolvable);
  w.BoolField("configured", configured);
  w.StringField("source", source);
  w.StringField("direct_last_success_at", stamp(direct_last_success_at));
  w.StringField("direct_last_failure_at", stamp(direct_last_failure_at));
  w.StringField("proxy_last_success_at", stamp(proxy_last_success_at));
  w.StringField("proxy_last_failure_at", stamp(proxy_last_failure_at));
  w.EndObject();
  auto text = w.Finish();
  return text ? *text : std::string("{}");
}

void UpstreamMetrics::MarkDirectOK() { last_direct_ok_nano.store(NowNano()); }
void UpstreamMetrics::MarkDirectFail() { last_direct_fail_nano.store(NowNano()); }
void UpstreamMetrics::MarkProxyOK() { last_proxy_ok_nano.store(NowNano()); }
void UpstreamMetrics::MarkProxyFail() { last_proxy_fail_nano.store(NowNano()); }

void UpstreamMetrics::NoteFailure(bool aborted, bool name_not_found, std::atomic<std::int64_t>& counter,
                                  bool via_proxy) {
  if (aborted) {
    client_aborted.fetch_add(1);
    return;
  }
  if (name_not_found) {
    destination_unresolvable.fetch_add(1);
    return;
  }
  counter.fetch_add(1);
  via_proxy ? MarkProxyFail() : MarkDirectFail();
}

UpstreamStats UpstreamMetrics::Snapshot(const UpstreamProxyConfig& cfg) const {
  UpstreamStats s;
  s.dial_direct = dial_direct.load();
  s.dial_via_proxy = dial_via_proxy.load();
  s.proxy_connect_failed = proxy_connect_failed.load();
  s.proxy_connect_refused_status = proxy_connect_refused_status.load();
  s.upstream_tls_failed = upstream_tls_failed.load();
  s.direct_dial_failed = direct_dial_failed.load();
  s.bypassed = bypassed.load();
  s.target_rejected = target_rejected.load();
  s.client_aborted = client_aborted.load();
  s.destination_unresolvable = destination_unresolvable.load();
  s.configured = cfg.Configured();
  s.source = cfg.source.empty() ? "none" : cfg.source;
  s.direct_last_success_at = FromNano(last_direct_ok_nano.load());
  s.direct_last_failure_at = FromNano(last_direct_fail_nano.load());
  s.proxy_last_success_at = FromNano(last_proxy_ok_nano.load());
  s.proxy_last_failure_at = FromNano(last_proxy_fail_nano.load());
  return s;
}

}  // namespace tovra::forwardproxy
