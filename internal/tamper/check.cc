#include "internal/tamper/check.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/log/log.h"
#include "internal/outbound/rules.h"
#include "internal/outbound/url.h"
#include "internal/safeopen/safeopen.h"
#include "internal/textfmt/ascii.h"
#include "internal/textfmt/rfc3339.h"

namespace tovra::tamper {
namespace {

constexpr std::chrono::seconds kProbeTimeout{5};
constexpr std::chrono::milliseconds kListenTimeout{300};
constexpr int kMaxProbeRequests = 10;

std::string ProcessEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? std::string(v) : std::string();
}

struct HostPort {
  std::string host;
  int port = 0;
};

std::optional<HostPort> SplitAddr(std::string_view addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  HostPort hp;
  hp.host = std::string(addr.substr(0, colon));
  if (hp.host.size() > 1 && hp.host.front() == '[' && hp.host.back() == ']') hp.host = hp.host.substr(1, hp.host.size() - 2);
  hp.port = std::atoi(std::string(addr.substr(colon + 1)).c_str());
  if (hp.port <= 0 || hp.port > 65535) return std::nullopt;
  return hp;
}

// A TCP connection within the time-out; -1 on failure.
int Dial(const std::string& host, int port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = poll(&p, 1, static_cast<int>(timeout.count())) == 1 ? 0 : -1;
      if (rc == 0) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
      }
    }
    if (rc == 0) break;
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) return -1;
  // Blocking from here on, each read and write bounded by the time-out.
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

std::string SystemBundle(const CheckOptions& o) {
  if (!o.system_bundle.empty()) return o.system_bundle;
  std::string env = ProcessEnv("TOVRA_SYSTEM_CA_BUNDLE");
  return env.empty() ? std::string("/etc/ssl/certs/ca-certificates.crt") : env;
}

struct ProbeAnswer {
  int status = 0;
  std::string location;
  bool tls_state = false;
  std::string issuer_cn;
};

// One HTTPS GET of url (directly or through the proxy's CONNECT), verified
// against the bundle; the answer head and the peer certificate's issuer.
Result<ProbeAnswer> ProbeOnce(const outbound::URL& url, const std::optional<HostPort>& proxy,
                              const std::string& bundle) {
  const int port = url.port.empty() ? 443 : std::atoi(url.port.c_str());
  const std::string authority = url.host_kind == outbound::HostKind::kIPv6 ? fmt::format("[{}]:{}", url.host, port)
                                                                          : fmt::format("{}:{}", url.host, port);
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout);
  int fd = proxy ? Dial(proxy->host, proxy->port, timeout) : Dial(url.host, port, timeout);
  if (fd < 0) return Fail(Errorf("dial {}: connection failed", proxy ? "proxy" : authority));
  auto close_fd = [&fd] {
    if (fd >= 0) close(fd);
    fd = -1;
  };
  if (proxy) {
    const std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", authority);
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      close_fd();
      return Fail(Error("proxy CONNECT: write failed"));
    }
    std::string head;
    char c;
    while (head.size() < 8192 && !head.ends_with("\r\n\r\n")) {
      if (recv(fd, &c, 1, 0) != 1) break;
      head.push_back(c);
    }
    if (!head.starts_with("HTTP/1.1 200") && !head.starts_with("HTTP/1.0 200")) {
      close_fd();
      return Fail(Error("proxy CONNECT refused"));
    }
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    close_fd();
    return Fail(Error("tls: no context"));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  (void)SSL_CTX_load_verify_locations(ctx, bundle.c_str(), nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (url.host_kind == outbound::HostKind::kName) {
    SSL_set_tlsext_host_name(ssl, url.host.c_str());
    X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), 0);
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str());
  }
  Result<ProbeAnswer> out = Fail(Error("tls handshake failed"));
  if (SSL_connect(ssl) == 1) {
    ProbeAnswer a;
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      a.tls_state = true;
      char cn[256] = {0};
      X509_NAME_get_text_by_NID(X509_get_issuer_name(peer), NID_commonName, cn, sizeof cn);
      a.issuer_cn = cn;
      X509_free(peer);
    }
    const std::string path = url.path.empty() ? "/" : url.path;
    const std::string req = fmt::format("GET {}{}{} HTTP/1.1\r\nHost: {}\r\nUser-Agent: tovra-posture\r\nConnection: close\r\n\r\n",
                                        path, url.has_query ? "?" : "", url.query, url.host);
    std::string head;
    if (SSL_write(ssl, req.data(), static_cast<int>(req.size())) > 0) {
      char buf[1024];
      while (head.size() < 16384 && head.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
    }
    if (head.size() > 12 && head.starts_with("HTTP/1.")) a.status = std::atoi(head.substr(9, 3).c_str());
    const std::string lower = textfmt::LowerASCII(head);
    if (auto at = lower.find("\r\nlocation:"); at != std::string::npos) {
      auto end = head.find("\r\n", at + 2);
      std::string loc = head.substr(at + 11, end - at - 11);
      while (!loc.empty() && loc.front() == ' ') loc.erase(0, 1);
      a.location = loc;
    }
    out = a;
  } else {
    unsigned long e = ERR_get_error();
    char text[256] = {0};
    ERR_error_string_n(e, text, sizeof text);
    out = Fail(Errorf("tls: {}", e != 0 ? text : "handshake failed"));
  }
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close_fd();
  return out;
}

bool ProbeInterceptWithProxy(const CheckOptions& o, const std::optional<HostPort>& proxy) {
  std::string target = o.probe_url;
  const std::string bundle = SystemBundle(o);
  for (int requests = 1;; ++requests) {
    if (auto st = ProbeRules(target); !st) {
      log::Debug("intercept probe failed: {}", st.error());
      return false;
    }
    auto url = outbound::ParseURL(target);
    if (!url) {
      log::Debug("intercept probe failed: {}", url.error());
      return false;
    }
    auto answer = ProbeOnce(*url, proxy, bundle);
    if (!answer) {
      log::Debug("intercept probe failed: {}", answer.error());
      return false;
    }
    const bool redirect = answer->status >= 300 && answer->status < 400 && !answer->location.empty();
    // A redirect is followed only to a target that passes the rules, and
    // never from the tenth request on; otherwise its own answer is judged.
    if (redirect && requests < kMaxProbeRequests && ProbeRules(answer->location)) {
      target = answer->location;
      continue;
    }
    if (!answer->tls_state) return false;
    return textfmt::LowerASCII(answer->issuer_cn).find("tovra") != std::string::npos;
  }
}

}  // namespace

Result<void> ProbeRules(std::string_view url_text) {
  auto url = outbound::ParseURL(url_text);
  if (!url) return Fail(url.error());
  if (url->scheme != "https") return Fail(outbound::Refuse("intercept probe is https only"));
  if (!outbound::IsLoopbackHost(url->host) && textfmt::LowerASCII(url->host) != kAnthropicAPIHost) {
    return Fail(outbound::Refuse("host is not on the allowlist"));
  }
  return {};
}

bool EnvProxyPointsAtLocal(const std::function<std::string(std::string_view)>& getenv) {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    const std::string v = getenv(name);
    if (v.empty()) continue;
    const bool local = v.find("127.0.0.1") != std::string::npos || v.find("localhost") != std::string::npos ||
                       v.find("[::1]") != std::string::npos;
    if (v.find("9090") != std::string::npos && local) return true;
  }
  return false;
}

bool LocalProxyListening(std::string_view addr) {
  auto hp = SplitAddr(addr);
  if (!hp) return false;
  const int fd = Dial(hp->host, hp->port, kListenTimeout);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool CheckInterceptWorks(const CheckOptions& o) {
  if (ProbeInterceptWithProxy(o, std::nullopt)) return true;
  if (!LocalProxyListening(o.proxy_addr)) return false;
  return ProbeInterceptWithProxy(o, SplitAddr(o.proxy_addr));
}

Status Check(const CheckOptions& options) {
  CheckOptions o = options;
  if (!o.getenv) o.getenv = ProcessEnv;
  clock::Clock& clk = o.clock != nullptr ? *o.clock : clock::System();
  Status s;
  bool proxy = false, intercept = false;
  {
    std::jthread p1([&] { proxy = EnvProxyPointsAtLocal(o.getenv) || LocalProxyListening(o.proxy_addr); });
    // Probes 2 to 4 need the macOS tools, which this build never runs.
    std::jthread p4([] { log::Debug("ca trust check failed: {}", "security: the system keychain tool is not part of this platform"); });
    std::jthread p5([&] { intercept = CheckInterceptWorks(o); });
  }
  s.proxy_configured = proxy;
  s.es_ext_active = false;
  s.daemon_plist_ok = false;
  s.ca_trusted = false;
  s.intercept_works = intercept;
  s.checked_at = textfmt::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(clk.Now().wall));
  return s;
}

const std::set<std::string>& LaneStateValues() {
  static const std::set<std::string> v = {"healthy", "degraded", "failing", "idle", "unknown"};
  return v;
}
const std::set<std::string>& ExtensionStateValues() {
  static const std::set<std::string> v = {"up", "down", "never_seen", "unknown"};
  return v;
}
const std::set<std::string>& V1ReadRuleStateValues() {
  static const std::set<std::string> v = {"match", "mismatch", "mismatch_disarmed", "undeclared_filter", "not_reported",
                                          "unknown"};
  return v;
}
const std::set<std::string>& V1ReadFilterStateValues() {
  static const std::set<std::string> v = {"armed",         "disarmed_org_paths", "disarmed_version_skew",
                                          "disarmed",      "not_reported",       "report_unreadable",
                                          "not_connected", "org_paths_unhonoured", "unknown"};
  return v;
}

}  // namespace tovra::tamper
