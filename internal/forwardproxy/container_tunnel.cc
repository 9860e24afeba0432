#include "internal/forwardproxy/container_tunnel.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "internal/forwardproxy/client_hello.h"
#include "internal/forwardproxy/container_gate.h"
#include "internal/forwardproxy/domains.h"
#include "internal/forwardproxy/guard.h"
#include "internal/forwardproxy/target.h"
#include "internal/forwardproxy/watchdog.h"
#include "internal/log/log.h"
#include "internal/paths/filepath.h"
#include "internal/forwardproxy/mitm.h"

namespace tovra::forwardproxy {
namespace {

bool DecimalPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  int v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path as a URL parser decodes it; a malformed escape stays as written
// (a lone "%" is no path separator, so it cannot hide a segment).
std::string DecodePath(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '%' && i + 2 < p.size() && HexDigit(p[i + 1]) >= 0 &&
        HexDigit(p[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(p[i + 1]) * 16 + HexDigit(p[i + 2])));
      i += 2;
    } else {
      out.push_back(p[i]);
    }
  }
  return out;
}

constexpr std::string_view kPassthroughPaths[] = {
    "/api/oauth", "/v1/oauth", "/oauth", "/api/auth", "/api/event_logging", "/api/hello", "/api/claude_cli_profile",
    "/mcp-registry",
};

// Reads exactly b.size() bytes.
net::awaitable<bool> ReadFull(Conn& c, char* data, std::size_t n, error_code& ec) {
  std::size_t got = 0;
  while (got < n) {
    const std::size_t k = co_await c.ReadSome(net::buffer(data + got, n - got), ec);
    if (ec || k == 0) co_return false;
    got += k;
  }
  co_return true;
}

}  // namespace

std::unique_ptr<TunnelLease> TunnelLease::Acquire(bool container, TunnelSlots& slots, flowbudget::Budget* budget,
                                                  std::string_view host, std::string_view flow_state) {
  std::unique_ptr<TunnelLease> lease(new TunnelLease(&slots));
  if (!container) return lease;
  if (slots.in_peek.fetch_add(1) + 1 > kMaxTunnelsInPeek) {
    slots.in_peek.fetch_sub(1);
    slots.overload.fetch_add(1);
    lease->refused_ = true;
    return lease;
  }
  lease->peek_ = true;
  if (budget == nullptr) return lease;
  const std::uint64_t n = slots.seq.fetch_add(1) + 1;
  auto handle = budget->TryAcquire(fmt::format("ctunnel:{}:{}", host, n), std::string(host), 0);
  if (!handle) {
    lease->ReleasePeek();
    slots.overload.fetch_add(1);
    lease->refused_ = true;
    return lease;
  }
  (*handle)->SetState(flow_state);
  lease->flow_ = std::move(*handle);
  return lease;
}

void TunnelLease::ReleasePeek() {
  if (peek_ && !peek_done_.exchange(true)) slots_->in_peek.fetch_sub(1);
}

void TunnelLease::Release() {
  ReleasePeek();
  if (flow_ && !flow_done_.exchange(true)) flow_->Release(true);
}

AuthorityBinding ContainerBindAuthority(std::string_view connect_host, const Head& req) {
  if (connect_host.empty()) return {"authority_mismatch", ""};
  AuthorityBinding out{"authority_mismatch", std::string(connect_host)};
  const std::string value = req.Get("Host");
  if (value.size() > kMaxTunnelHostValue) {
    out.reason = "bad_target";
    return out;
  }
  std::string host = value;
  if (auto hp = SplitHostPort(value)) {
    if (!DecimalPort(hp->port)) return out;
    host = hp->host;
  }
  if (host.find_first_of("[]%@ \t") != std::string::npos) return out;
  const std::string h = NormHost(host);
  if (!h.empty() && h == connect_host) out.reason.clear();
  return out;
}

std::string ContainerUpgradeRefusal(const Head& req) {
  const std::vector<std::string> upgrade = req.ListItems("Upgrade");
  const std::vector<std::string> connection = req.ListItems("Connection");
  const bool conn_upgrade = std::find(connection.begin(), connection.end(), "upgrade") != connection.end();
  if (upgrade.empty() && !conn_upgrade) return "";
  for (const std::string& t : upgrade) {
    if (t == "websocket" || t.starts_with("websocket/")) return "llm_websocket_uninspectable";
  }
  return "llm_upgrade_uninspectable";
}

Codings ContainerCanonicalCodings(const std::vector<std::string>& tokens) {
  Codings out;
  for (const std::string& t : tokens) {
    if (t != "gzip" && t != "zstd" && t != "deflate" && t != "identity") out.known = false;
    out.codings.push_back(t);
  }
  return out;
}

std::string ContainerCanonicalContentEncoding(Head& req) {
  if (!req.Has("Content-Encoding")) return "";
  const Codings c = ContainerCanonicalCodings(req.ListItems("Content-Encoding"));
  if (!c.known) return "llm_body_encoding";
  if (c.codings.size() > 1) return "llm_multi_content_encoding";
  req.Remove("Content-Encoding");
  if (c.codings.size() == 1) req.Add("Content-Encoding", c.codings.front());
  return "";
}

bool IsCanonicalRequestPath(std::string_view path) {
  if (path.empty()) return true;
  if (path.front() != '/' || path.find_first_of("\\;") != std::string_view::npos) return false;
  std::string_view rest = path.substr(1);
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;  // an empty last segment: a trailing "/"
    if (seg.empty()) return false;
    rest.remove_prefix(slash + 1);
  }
}

bool ContainerNoncanonicalLLMPath(bool container, std::string_view host, std::string_view target) {
  if (!container || !ContainerLLMHost(NormHost(host))) return false;
  std::string_view raw = target.substr(0, target.find('?'));
  return !IsCanonicalRequestPath(DecodePath(raw));
}

bool IsContainerPassthroughPath(std::string_view /*method*/, std::string_view path) {
  for (std::string_view p : kPassthroughPaths) {
    if (path == p || (path.size() > p.size() && path.starts_with(p) && path[p.size()] == '/')) return true;
  }
  return false;
}

bool IsModelListRequest(std::string_view method, std::string_view path) {
  if (method != "GET") return false;
  if (path == "/v1/models") return true;
  constexpr std::string_view prefix = "/v1/models/";
  if (!path.starts_with(prefix)) return false;
  const std::string_view name = path.substr(prefix.size());
  return !name.empty() && name.find_first_of("/:") == std::string_view::npos;
}

bool ContainerPassthroughDecision(std::string_view host, std::string_view method, std::string_view path) {
  if (!ContainerLLMHost(NormHost(host)) || IsInspectablePath(path)) return false;
  return IsContainerPassthroughPath(method, path) || IsModelListRequest(method, path);
}

std::string CleanRequestPath(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  return path.empty() ? std::string() : paths::Clean(path);
}

std::string TunnelDenialTarget(std::string_view uri) {
  return std::string(uri.substr(0, std::min(uri.size(), kTunnelDenialTargetCap)));
}

std::string TunnelDenialAnswer(std::string_view reason, std::string_view target) {
  return DenialAnswer(reason, TunnelDenialTarget(target));
}

net::awaitable<TunnelHello> PeekTunnelHello(Conn& c, std::chrono::nanoseconds deadline) {
  TunnelHello out;
  auto wd = Watchdog::Start(co_await net::this_coro::executor, c, deadline);
  error_code ec;
  char first = 0;
  if (!co_await ReadFull(c, &first, 1, ec)) {
    wd->Stop();
    if (wd->Fired()) {
      out.reason = "tunnel_hello_timeout";
    } else {
      out.ended = true;
    }
    co_return out;
  }
  const auto b = static_cast<unsigned char>(first);
  out.bytes.push_back(first);
  if (b == 22) {
    char header[4];
    bool ok = co_await ReadFull(c, header, 4, ec);
    std::size_t len = 0;
    if (ok) {
      out.bytes.append(header, 4);
      len = (static_cast<unsigned char>(header[2]) << 8) | static_cast<unsigned char>(header[3]);
      if (len == 0 || len > kMaxTunnelHelloRecord) {
        wd->Stop();
        out.reason = "tunnel_hello_malformed";
        co_return out;
      }
      std::string record(len, '\0');
      ok = co_await ReadFull(c, record.data(), len, ec);
      if (ok) out.bytes += record;
    }
    wd->Stop();
    if (!ok) {
      out.reason = wd->Fired() ? "tunnel_hello_timeout" : "tunnel_hello_malformed";
      co_return out;
    }
    auto sni = SNIFromClientHello(std::string_view(out.bytes).substr(5));
    if (!sni) {
      out.reason = "tunnel_hello_malformed";
      co_return out;
    }
    out.server_name = std::move(*sni);
    co_return out;
  }
  wd->Stop();
  if (b == 20 || b == 21 || b == 23 || b == 24 || b >= 128) out.reason = "tunnel_hello_not_clienthello";
  co_return out;
}

std::string ContainerTunnelSNIVerdict(std::string_view target, std::string_view server_name, bool interception_off) {
  if (server_name.empty()) return "";
  std::string host(target);
  if (auto hp = SplitHostPort(target)) host = hp->host;
  host = NormHost(host);
  const std::string sni = NormHost(server_name);
  if (ContainerLLMHost(sni) && !(sni == host && interception_off)) return "tunnel_sni_llm_provider";
  if (ParseIP(host)) return "tunnel_sni_on_ip_literal";
  if (sni != host) return "tunnel_sni_mismatch";
  return "";
}

net::awaitable<void> ContainerTunnel(Conn& client, Conn& upstream, std::string_view target,
                                     const BlindTunnelHooks& hooks) {
  using namespace net::experimental::awaitable_operators;
  auto to_client = [&]() -> net::awaitable<void> { co_await CopyOneWay(upstream, client); };
  auto from_client = [&]() -> net::awaitable<void> {
    TunnelHello hello = co_await PeekTunnelHello(client, hooks.hello_deadline);
    if (hooks.release_peek) hooks.release_peek();
    std::string reason = hello.reason;
    if (reason.empty() && !hello.ended) {
      reason = ContainerTunnelSNIVerdict(target, hello.server_name, hooks.interception_off);
    }
    if (!reason.empty()) {
      if (hooks.on_refused) hooks.on_refused(reason + ": sni=" + hello.server_name);
      client.Close();
      upstream.Close();
      co_return;
    }
    if (hello.ended) {
      client.Close();
      upstream.Close();
      co_return;
    }
    if (hooks.on_pass) hooks.on_pass();
    error_code ec;
    co_await upstream.WriteAll(net::buffer(hello.bytes), ec);
    if (ec) {
      log::Warn("passthrough: forwarding the peeked first record to {}: {}", target, ec.message());
      client.Close();
      upstream.Close();
      co_return;
    }
    co_await CopyOneWay(client, upstream);
  };
  co_await (to_client() && from_client());
}

}  // namespace tovra::forwardproxy
