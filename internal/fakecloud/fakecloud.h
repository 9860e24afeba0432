// A stand-in control plane for tests and benchmarks. It listens on
// 127.0.0.1:0 (HTTPS with a CA and a leaf made at run time, or plain HTTP),
// answers from a script, and records every request with the ALPN protocols
// the client offered. DNSResponder answers A and AAAA questions on a
// loopback UDP port. Nothing here reaches past loopback.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::fakecloud {

struct CertChain {
  std::string ca_pem;
  std::string leaf_pem;
  std::string leaf_key_pem;
};
// A fresh CA and a leaf it signed for the names and IP addresses given.
Result<CertChain> MakeCertChain(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips,
                                const std::string& ca_name = "fakecloud test root");

struct Recorded {
  std::string method;
  std::string target;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string alpn_offered;  // comma-separated, as the client listed them
  std::size_t connection = 0;
  // The first value of a header (any letter case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers a request itself, or leaves it to the script (nullopt).
using Handler = std::function<std::optional<Answer>(const Recorded&)>;

struct ServerOptions {
  bool tls = true;
  std::vector<std::string> dns_names = {"localhost"};
  // Serve this chain instead of making one (for a leaf under another CA).
  std::optional<CertChain> chain;
  Handler handler;
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> Start(ServerOptions options = {});
  ~Server();

  int port() const { return port_; }
  // "https://127.0.0.1:<port>" (or http).
  std::string Origin() const;
  const CertChain& chain() const { return chain_; }

  // Answers for "METHOD /path" (the target without its query), in order;
  // the last one repeats. Unscripted targets answer 404.
  void Script(const std::string& method, const std::string& path, Answer answer);
  void ClearScript();
  std::vector<Recorded> Requests() const;
  void ClearRequests();
  std::size_t ConnectionsAccepted() const { return connections_.load(); }
  void Stop();

 private:
  Server() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = true;
  CertChain chain_;
  std::atomic<std::size_t> connections_{0};
  friend struct Impl;
};

class DNSResponder {
 public:
  // answers: host name (no trailing dot) -> addresses (IPv4 and IPv6).
  // With decoys, each answer is preceded by one with a wrong id and one
  // for another question, which a client must ignore.
  static Result<std::unique_ptr<DNSResponder>> Start(std::map<std::string, std::vector<std::string>> answers,
                                                     bool decoys = false);
  ~DNSResponder();
  // "127.0.0.1:<port>"
  std::string Address() const;
  std::size_t Queries() const { return queries_.load(); }
  void Stop();

 private:
  DNSResponder() = default;
  void Loop();
  int fd_ = -1;
  int port_ = 0;
  bool decoys_ = false;
  std::map<std::string, std::vector<std::string>> answers_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> queries_{0};
  std::unique_ptr<std::thread> thread_;
};

}  // namespace tovra::fakecloud
