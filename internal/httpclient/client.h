// The one outbound HTTP client of the program (libcurl 7.88 over OpenSSL,
// HTTP/2 attempted). It implements outbound::Client and adds what the cloud
// link needs from a transport:
//
//   - trust: either the platform's system store (the CA bundle stand-in,
//     TOVRA_SYSTEM_CA_BUNDLE) or a pool of anchors that replaces libcurl's
//     store entirely (TLS 1.2 floor); peer and host verification always on;
//   - names: libcurl never resolves a name; a resolver given here answers
//     every host that is not an IP literal, and its addresses reach libcurl
//     through CURLOPT_RESOLVE;
//   - redirects: never followed by libcurl; each hop is built here, judged by
//     the redirect hook with the chain sent so far, and sent under the one
//     deadline of the exchange;
//   - one connection pool for all threads (a share handle);
//   - every answer body read under a cap.
//
// Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/outbound/request.h"

namespace tovra::httpclient {

// The body cap of Do: what a caller that names no cap of its own may read.
inline constexpr std::size_t kDefaultBodyLimit = 1 << 20;

// A request sender whose answer bodies are read through a limit.
class Sender : public outbound::Client {
 public:
  // Reads at most limit bytes of the final answer's body; the rest is not
  // read (the connection is then closed). A caller that must tell "exactly
  // the cap" from "more" asks for cap + 1 bytes.
  virtual Result<outbound::Response> DoLimited(const outbound::Request& request, std::size_t limit) = 0;
  Result<outbound::Response> Do(const outbound::Request& request) override {
    return DoLimited(request, kDefaultBodyLimit);
  }
};

// The addresses of a host and where they came from.
struct Resolved {
  std::vector<std::string> addrs;  // IPv4 or IPv6 literals, without brackets
  std::string source;
};

// Called before each redirect hop with the request about to be sent and the
// requests already sent in this chain, oldest first. An error ends the
// exchange with that error.
using RedirectHook = std::function<Status(const outbound::Request& next, const std::vector<outbound::Request>& via)>;

enum class Trust {
  kSystem,  // the platform's store: the system CA bundle
  kPool,    // only the anchors of pool_pem
};

struct Options {
  Trust trust = Trust::kSystem;
  // kPool: the PEM certificates that are the only trust anchors.
  std::string pool_pem;
  // kSystem: the bundle file; empty means TOVRA_SYSTEM_CA_BUNDLE when set,
  // else /etc/ssl/certs/ca-certificates.crt.
  std::string system_bundle;

  std::chrono::milliseconds exchange_timeout{30'000};  // whole exchange, redirects included
  std::chrono::milliseconds connect_timeout{10'000};   // connect and TLS handshake
  std::chrono::milliseconds expect_continue_timeout{1'000};
  long max_idle_connections = 100;
  long max_connection_age_seconds = 90;

  // Answers host names (never IP literals). Null: names are refused, so
  // libcurl never falls back to its own lookup.
  std::function<Result<Resolved>(std::string_view host, std::stop_token stop)> resolve;
  // How long an answer of resolve is used again for the same host and port
  // (libcurl's own DNS cache keeps 60 s): a request on a kept-alive
  // connection then costs no lookup.
  std::chrono::milliseconds resolve_reuse{60'000};
  // Called after an exchange whose connection was made with addresses of
  // a fresh resolution (not called for IP literals or reused answers).
  std::function<void(std::string_view host, const Resolved& resolved)> on_connected;
  // Null: at most 10 requests per chain ("stopped after 10 redirects").
  RedirectHook redirect;
};

class Client final : public Sender {
 public:
  explicit Client(Options options);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A refused anchor pool (no certificate in pool_pem) fails every request.
  Result<outbound::Response> DoLimited(const outbound::Request& request, std::size_t limit) override;

  // Connections this client opened so far (each new TCP connection counts).
  std::size_t ConnectionsOpened() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Resolves a redirect target (a Location value) against the URL it came from
// (RFC 3986 reference resolution, without dot-segment removal beyond what
// the outbound reader does).
Result<outbound::URL> ResolveReference(const outbound::URL& base, std::string_view location);

}  // namespace tovra::httpclient
