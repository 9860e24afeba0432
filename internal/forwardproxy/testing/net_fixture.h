// Test and benchmark support for the forward proxy's network tests, inside
// the fresh network namespace of netns.h: a fake HTTPS origin with its own
// CA, a small CONNECT proxy playing the corporate upstream, and a raw
// client. Everything listens inside the namespace only.
#pragma once

#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "internal/forwardproxy/testing/connection_threads.h"
#include "internal/forwardproxy/testing/netns.h"
#include "internal/forwardproxy/testing/tls13_records.h"
#include "internal/testutil/child_process.h"
#include "internal/testutil/temp_env.h"

namespace tovra::forwardproxy::nettest {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// curl with args to its end (30 s at most), its output in dir/curl.out and
// dir/curl.err: its exit status.
inline int RunCurl(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  const pid_t curl = testutil::SpawnWithOutput("/usr/bin/curl", args, dir / "curl.out", dir / "curl.err");
  return curl < 0 ? -1 : testutil::WaitExit(curl, std::chrono::seconds(30));
}

// Whether something accepts connections on 127.0.0.1:port.
inline bool LoopbackPortAnswers(unsigned short port) {
  net::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

// mitmdump, the benchmarks' peer, listening on 127.0.0.1:port with its own
// folder dir/name (its CA in it), its output in dir/name.out and .err, and
// the extra options; waited for up to 15 s. missing: why it is not there.
struct Mitmdump {
  pid_t pid = -1;
  std::string missing;
};
inline Mitmdump StartMitmdump(const std::filesystem::path& dir, const std::string& name, unsigned short port,
                              const std::vector<std::string>& extra) {
  Mitmdump m;
  if (!std::filesystem::exists("/usr/bin/mitmdump")) {
    m.missing = "mitmdump is not installed (Debian package mitmproxy; scripts/bootstrap installs it)";
    return m;
  }
  const std::filesystem::path conf = dir / name;
  std::filesystem::create_directories(conf);
  std::vector<std::string> args = {"-q",          "--listen-host", "127.0.0.1", "--listen-port", std::to_string(port),
                                   "--set",       "confdir=" + conf.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  m.pid = testutil::SpawnWithOutput("/usr/bin/mitmdump", args, dir / (name + ".out"), dir / (name + ".err"));
  for (int i = 0; i < 300 && !LoopbackPortAnswers(port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!LoopbackPortAnswers(port)) m.missing = "mitmdump did not start: " + ReadText(dir / (name + ".err"));
  return m;
}

// A CA and one leaf for the provider names, written by the openssl program.
struct FakePKI {
  std::filesystem::path ca, leaf, key;
};

inline FakePKI MakePKI(const std::filesystem::path& dir) {
  FakePKI pki{dir / "ca.pem", dir / "leaf.pem", dir / "leaf.key"};
  const std::string ec = "ec:" + (dir / "ec.param").string();
  Run(dir, {"/usr/bin/openssl", "ecparam", "-name", "prime256v1", "-out", (dir / "ec.param").string()});
  Run(dir, {"/usr/bin/openssl", "req", "-x509", "-newkey", ec, "-nodes", "-keyout", (dir / "ca.key").string(), "-out",
            pki.ca.string(), "-days", "2", "-subj", "/CN=tovra test origin CA"});
  Run(dir, {"/usr/bin/openssl", "req", "-newkey", ec, "-nodes", "-keyout", pki.key.string(), "-out",
            (dir / "leaf.csr").string(), "-subj", "/CN=api.anthropic.com"});
  WriteText(dir / "leaf.ext",
            "subjectAltName=DNS:api.anthropic.com,DNS:api.openai.com,DNS:example.org,DNS:origin.test,"
            "DNS:allowed.example,DNS:blocked.example\n");
  Run(dir, {"/usr/bin/openssl", "x509", "-req", "-in", (dir / "leaf.csr").string(), "-CA", pki.ca.string(), "-CAkey",
            (dir / "ca.key").string(), "-CAcreateserial", "-out", pki.leaf.string(), "-days", "2", "-extfile",
            (dir / "leaf.ext").string()});
  return pki;
}

// Reads from a socket up to and including the blank line ending a head.
template <class Stream>
std::string ReadHead(Stream& s) {
  std::string head;
  boost::system::error_code ec;
  net::read_until(s, net::dynamic_buffer(head), "\r\n\r\n", ec);
  return head;
}

// A TLS origin on ip:port: "/big/N" answers N bytes, anything else the body
// "hello from origin". One thread per connection. It runs OpenSSL on the
// socket itself and prefers AES-128-GCM. A large answer over TLS 1.3 is
// sealed into records on several threads ahead of the socket and written a
// MiB at a time, so a download measures what sits between the ends rather
// than the origin's one core; otherwise its records are gathered into writes
// of several MiB.
class FakeOrigin {
 public:
  FakeOrigin(const FakePKI& pki, const std::string& ip, unsigned short port)
      : ctx_(net::ssl::context::tls_server), acceptor_(ioc_, tcp::endpoint(net::ip::make_address(ip), port)) {
    ctx_.use_certificate_chain_file(pki.leaf.string());
    ctx_.use_private_key_file(pki.key.string(), net::ssl::context::pem);
    SSL_CTX_set_ciphersuites(ctx_.native_handle(),
                             "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    SSL_CTX_set_options(ctx_.native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    // No session tickets: the first application record after the handshake
    // is then the answer's, which the sealed path numbers from 0.
    SSL_CTX_set_num_tickets(ctx_.native_handle(), 0);
    tls13::KeyLogInto(ctx_.native_handle());
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakeOrigin() {
    boost::system::error_code ec;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptor_.close(ec);
    thread_.join();
    conns_.Close();
  }
  int Accepted() const { return accepted_.load(); }

 private:
  static constexpr std::size_t kWriteGather = 4u << 20;
  static constexpr std::size_t kSealRecords = 64;  // 1 MiB a piece
  static constexpr std::size_t kSealAhead = 6;

  void Loop() {
    while (true) {
      boost::system::error_code ec;
      tcp::socket s(ioc_);
      acceptor_.accept(s, ec);
      if (ec) return;
      accepted_.fetch_add(1);
      conns_.Start(std::move(s), [this](tcp::socket& sock) { Serve(sock); });
    }
  }
  static bool WriteAll(SSL* ssl, const char* data, std::size_t n) {
    while (n > 0) {
      std::size_t done = 0;
      if (SSL_write_ex(ssl, data, n, &done) != 1) return false;
      data += done;
      n -= done;
    }
    return true;
  }
  void Serve(tcp::socket& s) {
    // OpenSSL writes to the socket with write(2): a peer gone early must
    // fail the write (EPIPE), not end the process. A blocked SIGPIPE stays
    // with this thread and ends with it.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    boost::system::error_code ec;
    s.set_option(tcp::no_delay(true), ec);
    s.native_non_blocking(false, ec);
    const int fd = s.native_handle();
    SSL* ssl = SSL_new(ctx_.native_handle());
    if (ssl == nullptr) return;
    // Reads straight from the socket; writes through a buffer that reaches
    // the socket when it fills or at each flush (OpenSSL flushes after every
    // handshake flight and alert).
    BIO* rbio = BIO_new_socket(fd, BIO_NOCLOSE);
    BIO* wbio = BIO_new(BIO_f_buffer());
    BIO_set_write_buffer_size(wbio, kWriteGather);
    BIO_push(wbio, BIO_new_socket(fd, BIO_NOCLOSE));
    SSL_set_bio(ssl, rbio, wbio);
    tls13::Secrets secrets;
    SSL_set_ex_data(ssl, tls13::SecretSlot(), &secrets);
    if (SSL_accept(ssl) == 1) Answer(ssl, fd, secrets);
    (void)BIO_flush(wbio);
    SSL_free(ssl);
  }
  static bool SendAll(int fd, const std::vector<unsigned char>& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  // The head and n bytes of 'x' as TLS 1.3 records numbered from 0, then
  // close_notify; the pieces are sealed on their own threads, kSealAhead
  // ahead of the socket.
  static bool SendSealed(const tls13::TrafficKeys& keys, const std::string& head, std::uint64_t n, int fd) {
    static const std::vector<unsigned char> plain(tls13::kMaxPlain, 'x');
    std::vector<unsigned char> out;
    tls13::Sealer(keys).Seal(0, tls13::kApplicationData, reinterpret_cast<const unsigned char*>(head.data()),
                             head.size(), out);
    if (!SendAll(fd, out)) return false;
    const std::uint64_t records = (n + tls13::kMaxPlain - 1) / tls13::kMaxPlain;
    std::deque<std::future<std::vector<unsigned char>>> ahead;
    std::uint64_t next = 0;
    auto launch = [&] {
      const std::uint64_t first = next;
      const std::uint64_t count = std::min<std::uint64_t>(kSealRecords, records - first);
      next += count;
      ahead.push_back(std::async(std::launch::async, [&keys, first, count, n] {
        tls13::Sealer sealer(keys);
        std::vector<unsigned char> piece;
        piece.reserve(count * (tls13::kMaxPlain + tls13::kHeader + 1 + tls13::kTag));
        for (std::uint64_t r = first; r < first + count; ++r) {
          const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(tls13::kMaxPlain, n - r * tls13::kMaxPlain));
          sealer.Seal(r + 1, tls13::kApplicationData, plain.data(), k, piece);
        }
        return piece;
      }));
    };
    while (ahead.size() < kSealAhead && next < records) launch();
    while (!ahead.empty()) {
      std::vector<unsigned char> piece = ahead.front().get();
      ahead.pop_front();
      if (next < records) launch();
      if (!SendAll(fd, piece)) return false;  // the futures left wait for their threads
    }
    out.clear();
    const unsigned char close_notify[2] = {1, 0};
    tls13::Sealer(keys).Seal(records + 1, tls13::kAlert, close_notify, sizeof close_notify, out);
    return SendAll(fd, out);
  }
  static void Answer(SSL* ssl, int fd, const tls13::Secrets& secrets) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      std::size_t n = 0;
      if (SSL_read_ex(ssl, buf, sizeof buf, &n) != 1) return;
      head.append(buf, n);
    }
    std::string path = "/";
    if (auto sp = head.find(' '); sp != std::string::npos) path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    bool ok = true;
    if (path.rfind("/big/", 0) == 0) {
      const std::uint64_t n = std::stoull(path.substr(5));
      const std::string h = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\nConnection: close\r\n\r\n";
      if (SSL_version(ssl) == TLS1_3_VERSION && std::string_view(SSL_get_cipher(ssl)) == "TLS_AES_128_GCM_SHA256" &&
          !secrets.server_traffic_0.empty() && BIO_wpending(SSL_get_wbio(ssl)) == 0) {
        // OpenSSL never learns of these records, so it must write nothing
        // more: end the sending half after close_notify, wait for the peer's
        // close (or end of stream) and leave.
        if (SendSealed(tls13::KeysFromSecret(secrets.server_traffic_0), h, n, fd)) {
          ::shutdown(fd, SHUT_WR);
          char sink[4096];
          while (::recv(fd, sink, sizeof sink, 0) > 0) {
          }
        }
        return;
      }
      ok = WriteAll(ssl, h.data(), h.size());
      static const std::vector<char> chunk(kWriteGather, 'x');
      for (std::uint64_t left = n; left > 0 && ok;) {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        ok = WriteAll(ssl, chunk.data(), k);
        left -= k;
      }
    } else {
      const std::string body = "hello from origin";
      const std::string a = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body;
      ok = WriteAll(ssl, a.data(), a.size());
    }
    // Both halves, as a stream's shutdown does: close_notify, then the
    // peer's (or its end of stream) before the socket closes.
    if (!ok || SSL_shutdown(ssl) != 0) return;
    (void)BIO_flush(SSL_get_wbio(ssl));
    SSL_shutdown(ssl);
  }

  net::io_context ioc_;
  net::ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
  ConnectionThreads conns_;
};

// A plain listener that only counts connections (a dial that must never
// happen).
class CountingListener {
 public:
  CountingListener(const std::string& ip, unsigned short port)
      : acceptor_(ioc_, tcp::endpoint(net::ip::make_address(ip), port)) {
    thread_ = std::thread([this] {
      while (true) {
        boost::system::error_code ec;
        tcp::socket s(ioc_);
        acceptor_.accept(s, ec);
        if (ec) return;
        accepted_.fetch_add(1);
      }
    });
  }
  ~CountingListener() {
    boost::system::error_code ec;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptor_.close(ec);
    thread_.join();
  }
  int Accepted() const { return accepted_.load(); }

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A plain TCP source on ip:port: reads one decimal count and a line feed,
// sends that many bytes and closes. The tunnel's own copying cost shows when
// no TLS end bounds the rate.
class RawSource {
 public:
  RawSource(const std::string& ip, unsigned short port)
      : acceptor_(ioc_, tcp::endpoint(net::ip::make_address(ip), port)) {
    thread_ = std::thread([this] {
      while (true) {
        boost::system::error_code ec;
        tcp::socket s(ioc_);
        acceptor_.accept(s, ec);
        if (ec) return;
        std::thread([s = std::move(s)]() mutable {
          boost::system::error_code ec;
          std::string line;
          net::read_until(s, net::dynamic_buffer(line), "\n", ec);
          if (ec) return;
          std::uint64_t left = std::stoull(line);
          std::vector<char> chunk(1 << 20, 'x');
          while (left > 0 && !ec) {
            const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
            net::write(s, net::buffer(chunk.data(), k), ec);
            left -= k;
          }
          s.shutdown(tcp::socket::shutdown_send, ec);
        }).detach();
      }
    });
  }
  ~RawSource() {
    boost::system::error_code ec;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptor_.close(ec);
    thread_.join();
  }

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Copies one direction until it ends, then half-closes the destination.
inline void Pump(tcp::socket& from, tcp::socket& to) {
  std::vector<char> buf(64 * 1024);
  boost::system::error_code ec;
  while (true) {
    const std::size_t n = from.read_some(net::buffer(buf), ec);
    if (n > 0) net::write(to, net::buffer(buf.data(), n), ec);
    if (ec) break;
  }
  to.shutdown(tcp::socket::shutdown_send, ec);
}

// A small CONNECT proxy on 127.0.0.1 playing the corporate upstream. With
// credentials set it answers 407 to a CONNECT without the matching Basic
// Proxy-Authorization.
class FakeUpstream {
 public:
  explicit FakeUpstream(std::string want_auth = "")
      : want_auth_(std::move(want_auth)), acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakeUpstream() {
    boost::system::error_code ec;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptor_.close(ec);
    thread_.join();
  }
  unsigned short Port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> Heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void Loop() {
    while (true) {
      boost::system::error_code ec;
      tcp::socket s(ioc_);
      acceptor_.accept(s, ec);
      if (ec) return;
      std::thread([this, s = std::move(s)]() mutable { Serve(std::move(s)); }).detach();
    }
  }
  void Serve(tcp::socket client) {
    boost::system::error_code ec;
    const std::string head = ReadHead(client);
    {
      std::lock_guard lock(mu_);
      heads_.push_back(head);
    }
    if (!want_auth_.empty() && head.find("Proxy-Authorization: Basic " + want_auth_ + "\r\n") == std::string::npos) {
      net::write(client, net::buffer(std::string("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                                 "Proxy-Authenticate: Basic realm=\"corp\"\r\nContent-Length: 0\r\n\r\n")),
                 ec);
      return;
    }
    const std::size_t sp = head.find(' ');
    const std::string target = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    const std::size_t colon = target.rfind(':');
    tcp::resolver resolver(ioc_);
    auto eps = resolver.resolve(target.substr(0, colon), target.substr(colon + 1), ec);
    tcp::socket origin(ioc_);
    if (!ec) net::connect(origin, eps, ec);
    if (ec) {
      net::write(client, net::buffer(std::string("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")), ec);
      return;
    }
    net::write(client, net::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
    std::thread up([&] { Pump(client, origin); });
    Pump(origin, client);
    up.join();
  }

  std::string want_auth_;
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

// Sends bytes to 127.0.0.1:port and reads the answer: up to the end of the
// stream, or only the head when head_only (a tunnel stays open).
inline std::string Exchange(unsigned short port, const std::string& bytes, bool head_only = false) {
  net::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return "connect failed: " + ec.message();
  timeval tv{10, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  net::write(s, net::buffer(bytes), ec);
  if (head_only) return ReadHead(s);
  std::string out;
  std::vector<char> buf(16 * 1024);
  while (true) {
    const std::size_t n = s.read_some(net::buffer(buf), ec);
    out.append(buf.data(), n);
    if (ec) break;
  }
  return out;
}

// Sends bytes to 127.0.0.1:port and reads the answer up to the end of the
// stream or until nothing arrives for `silence`: an answer the proxy should
// close after comes back whole, and a tunnel it should not have opened ends
// the read instead of holding it.
inline std::string ExchangeUntilQuiet(unsigned short port, const std::string& bytes,
                                      std::chrono::milliseconds silence = std::chrono::seconds(3)) {
  net::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return "connect failed: " + ec.message();
  net::write(s, net::buffer(bytes), ec);
  std::string out;
  std::vector<char> buf(16 * 1024);
  while (true) {
    pollfd pfd{s.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(silence.count())) <= 0) break;
    const ssize_t n = ::recv(s.native_handle(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace tovra::forwardproxy::nettest
