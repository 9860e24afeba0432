// The forward proxy's blind tunnels side by side with mitmproxy's passthrough
// (Debian's mitmdump with --ignore-hosts '.*'), over the same fake HTTPS
// origin in the same network namespace. The program re-runs itself under
// `unshare --net --mount` (root, as CI runs), so nothing leaves that
// namespace.
//
//   ConnectToFirstByte/<peer>: 1,000 fresh tunnels, each timed from the
//     CONNECT line to the first byte of the origin's answer (TLS handshake
//     with the origin and one GET inside the tunnel); counters median_us and
//     p90_us. The direct row is the same exchange without a proxy, so the
//     added latency of a peer is its median minus the direct median.
//   Download256MiB/<peer>: one tunnel, one 256 MiB answer over HTTPS from the
//     origin; counter MiB_per_s. Both TLS ends seal or open the bulk of the
//     records on several threads (the origin's and the client's OpenSSL do
//     the handshakes), so the ends run faster than any peer between them.
//   RawDownload256MiB/<peer>: one tunnel, 256 MiB of plain bytes from the
//     same origin host (port 8080), so the tunnel's own copying shows.
//
// Goals: the HTTPS download at least 2 times mitmdump's rate; the added
// latency to the first byte at most half of what mitmdump adds.
// Without mitmdump on the machine its rows are skipped with the reason.
// Figures: bench/RESULTS.md.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/read.hpp>

#include "internal/forwardproxy/proxy.h"
#include "internal/forwardproxy/testing/net_fixture.h"
#include "internal/forwardproxy/testing/tls13_records.h"
#include "internal/log/log.h"
#include "internal/testutil/child_process.h"

namespace {

namespace fp = tovra::forwardproxy;
namespace nt = tovra::forwardproxy::nettest;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kTunnels = 1000;
constexpr std::uint64_t kBigBytes = 256ull << 20;
constexpr unsigned short kMitmPort = 18081;

struct World {
  std::filesystem::path dir;
  nt::FakePKI pki;
  std::unique_ptr<nt::FakeOrigin> origin;
  std::unique_ptr<nt::RawSource> raw;
  std::unique_ptr<fp::Proxy> proxy;
  std::thread serve;
  pid_t mitm = -1;
  std::string mitm_missing;
};

World* world = nullptr;

void SetUpWorld() {
  world = new World;
  world->dir = nt::BenchNamespaceDir("tovra-fpbench");
  world->pki = nt::MakePKI(world->dir);
  world->origin = std::make_unique<nt::FakeOrigin>(world->pki, nt::kOriginIP, 443);
  world->raw = std::make_unique<nt::RawSource>(nt::kOriginIP, 8080);
  tovra::log::SetLevel("warn");
  fp::Options opts;
  opts.port = 0;
  opts.threads = 4;  // the daemon's pool
  opts.discovery_env = fp::ProcessDiscoveryEnv();
  opts.discovery_env->getenv = [](std::string_view) { return std::string(); };
  auto p = fp::Proxy::New(std::move(opts));
  if (!p || !(*p)->Listen()) std::exit(1);
  world->proxy = std::move(*p);
  world->serve = std::thread([] { (void)world->proxy->Start(); });

  const nt::Mitmdump mitm = nt::StartMitmdump(world->dir, "mitm", kMitmPort, {"--ignore-hosts", ".*"});
  world->mitm = mitm.pid;
  world->mitm_missing = mitm.missing;
}

// Reads a TLS 1.3 answer from the socket itself and opens its records on
// several threads, 1 MiB of the stream a piece; answers the plaintext bytes
// up to close_notify or the end of the stream. Keys: the origin's first
// application traffic secret (the origin sends no session tickets, so its
// records are numbered from 0).
std::uint64_t ReadSealed(int fd, const nt::tls13::TrafficKeys& keys) {
  namespace tls13 = nt::tls13;
  struct Piece {
    std::uint64_t bytes = 0;
    bool closed = false;
    bool bad = false;
  };
  constexpr std::size_t kPiece = 1 << 20;
  constexpr std::size_t kAhead = 6;
  std::deque<std::future<Piece>> ahead;
  std::uint64_t total = 0, seq = 0;
  bool closed = false;
  auto settle = [&] {
    const Piece p = ahead.front().get();
    ahead.pop_front();
    if (p.bad) throw std::runtime_error("a record did not verify");
    total += p.bytes;
    closed = closed || p.closed;
  };
  std::vector<unsigned char> carry;
  bool eof = false;
  while (!eof && !closed) {
    auto buf = std::make_shared<std::vector<unsigned char>>(std::move(carry));
    carry = {};
    std::size_t have = buf->size();
    buf->resize(kPiece + tls13::kMaxPlain + 256);
    // A peer that ends with close_notify but keeps its end open (as a
    // stream's shutdown does) is only seen closing once its last record is
    // opened: when the socket runs dry, settle what is pending, then after
    // 1 ms with nothing new open what this piece holds.
    while (have < kPiece && !closed) {
      const ssize_t n = ::recv(fd, buf->data() + have, buf->size() - have, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!ahead.empty()) {
          settle();
          continue;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, have > 0 ? 1 : -1) == 0) break;
        continue;
      }
      if (n <= 0) {
        eof = true;
        break;
      }
      have += static_cast<std::size_t>(n);
    }
    // Whole records go to the piece; a cut one starts the next.
    std::size_t end = 0;
    std::uint64_t count = 0;
    while (end + tls13::kHeader <= have) {
      const std::size_t len = (std::size_t{(*buf)[end + 3]} << 8) | (*buf)[end + 4];
      if (end + tls13::kHeader + len > have) break;
      end += tls13::kHeader + len;
      ++count;
    }
    carry.assign(buf->begin() + static_cast<std::ptrdiff_t>(end), buf->begin() + static_cast<std::ptrdiff_t>(have));
    const std::uint64_t first = seq;
    seq += count;
    ahead.push_back(std::async(std::launch::async, [buf, end, first, &keys] {
      tls13::Opener opener(keys);
      std::vector<unsigned char> plain(tls13::kMaxPlain + 256);
      Piece p;
      std::uint64_t s = first;
      for (std::size_t at = 0; at < end && !p.closed;) {
        const std::size_t size = tls13::kHeader + ((std::size_t{(*buf)[at + 3]} << 8) | (*buf)[at + 4]);
        std::size_t n = 0;
        const int type = opener.Open(s++, buf->data() + at, size, plain.data(), &n);
        if (type == tls13::kApplicationData) {
          p.bytes += n;
        } else if (type == tls13::kAlert) {
          p.closed = true;
        } else {
          p.bad = true;
          break;
        }
        at += size;
      }
      return p;
    }));
    if (ahead.size() >= kAhead) settle();
  }
  while (!ahead.empty()) settle();
  return total;
}

// One exchange: (CONNECT through the proxy on port, unless 0,) TLS to the
// origin, GET path. Answers the time to the first byte of the answer, or
// with bytes given reads the whole answer into *bytes (then the time is 0).
// OpenSSL runs on the socket itself; a download's records are opened on
// several threads (ReadSealed), so neither TLS end is what bounds the rate.
double Exchange(unsigned short proxy_port, const std::string& path, std::uint64_t* bytes) {
  static net::ssl::context ctx = [] {
    net::ssl::context c(net::ssl::context::tls_client);
    c.load_verify_file(world->pki.ca.string());
    c.set_verify_mode(net::ssl::verify_peer);
    nt::tls13::KeyLogInto(c.native_handle());
    return c;
  }();
  net::io_context ioc;
  tcp::socket s(ioc);
  const auto start = Clock::now();
  if (proxy_port != 0) {
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), proxy_port));
    s.set_option(tcp::no_delay(true));
    net::write(s, net::buffer(std::string("CONNECT origin.test:443 HTTP/1.1\r\nHost: origin.test:443\r\n\r\n")));
    const std::string head = nt::ReadHead(s);
    if (head.find(" 200 ") == std::string::npos) throw std::runtime_error("CONNECT refused: " + head);
  } else {
    s.connect(tcp::endpoint(net::ip::make_address(nt::kOriginIP), 443));
    s.set_option(tcp::no_delay(true));
  }
  s.native_non_blocking(false);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.native_handle()), &SSL_free);
  nt::tls13::Secrets secrets;
  SSL_set_ex_data(ssl.get(), nt::tls13::SecretSlot(), &secrets);
  SSL_set_fd(ssl.get(), s.native_handle());
  SSL_set_tlsext_host_name(ssl.get(), "origin.test");
  SSL_set1_host(ssl.get(), "origin.test");
  if (SSL_connect(ssl.get()) != 1) throw std::runtime_error("TLS handshake with the origin failed");
  const std::string get = "GET " + path + " HTTP/1.1\r\nHost: origin.test\r\n\r\n";
  std::size_t n = 0;
  if (SSL_write_ex(ssl.get(), get.data(), get.size(), &n) != 1) throw std::runtime_error("GET not written");
  if (bytes != nullptr) {
    if (SSL_version(ssl.get()) != TLS1_3_VERSION ||
        std::string_view(SSL_get_cipher(ssl.get())) != "TLS_AES_128_GCM_SHA256" || secrets.server_traffic_0.empty()) {
      throw std::runtime_error("the origin did not choose TLS 1.3 with AES-128-GCM");
    }
    *bytes = ReadSealed(s.native_handle(), nt::tls13::KeysFromSecret(secrets.server_traffic_0));
    return 0;
  }
  char first;
  if (SSL_read_ex(ssl.get(), &first, 1, &n) != 1) throw std::runtime_error("no answer");
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

unsigned short PortOf(int peer) {
  if (peer == 0) return 0;
  if (peer == 1) return static_cast<unsigned short>(world->proxy->Port());
  return kMitmPort;
}

bool Skip(benchmark::State& state, int peer) {
  if (peer == 2 && !world->mitm_missing.empty()) {
    state.SkipWithError(world->mitm_missing.c_str());
    return true;
  }
  return false;
}

void ConnectToFirstByte(benchmark::State& state) {
  const int peer = static_cast<int>(state.range(0));
  if (Skip(state, peer)) return;
  for (auto _ : state) {
    std::vector<double> us;
    us.reserve(kTunnels);
    for (int i = 0; i < kTunnels; ++i) us.push_back(Exchange(PortOf(peer), "/", nullptr));
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p90_us"] = us[us.size() * 9 / 10];
  }
}

void Download256MiB(benchmark::State& state) {
  const int peer = static_cast<int>(state.range(0));
  if (Skip(state, peer)) return;
  for (auto _ : state) {
    std::uint64_t bytes = 0;
    const auto start = Clock::now();
    Exchange(PortOf(peer), "/big/" + std::to_string(kBigBytes), &bytes);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (bytes < kBigBytes) throw std::runtime_error("short download");
    state.counters["MiB_per_s"] = static_cast<double>(bytes) / (1 << 20) / secs;
  }
}

void RawDownload256MiB(benchmark::State& state) {
  const int peer = static_cast<int>(state.range(0));
  if (Skip(state, peer)) return;
  for (auto _ : state) {
    net::io_context ioc;
    tcp::socket s(ioc);
    const auto start = Clock::now();
    if (peer != 0) {
      s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), PortOf(peer)));
      net::write(s, net::buffer(std::string("CONNECT origin.test:8080 HTTP/1.1\r\nHost: origin.test:8080\r\n\r\n")));
      const std::string head = nt::ReadHead(s);
      if (head.find(" 200 ") == std::string::npos) throw std::runtime_error("CONNECT refused: " + head);
    } else {
      s.connect(tcp::endpoint(net::ip::make_address(nt::kOriginIP), 8080));
    }
    net::write(s, net::buffer(std::to_string(kBigBytes) + "\n"));
    std::vector<char> buf(1 << 20);
    boost::system::error_code ec;
    std::uint64_t total = 0;
    while (!ec) total += s.read_some(net::buffer(buf), ec);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (total != kBigBytes) throw std::runtime_error("short download");
    state.counters["MiB_per_s"] = static_cast<double>(total) / (1 << 20) / secs;
  }
}

// Peers: 0 direct, 1 tovra, 2 mitmdump.
BENCHMARK(ConnectToFirstByte)->ArgName("direct0_tovra1_mitmdump2")->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Download256MiB)->ArgName("direct0_tovra1_mitmdump2")->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(RawDownload256MiB)->ArgName("direct0_tovra1_mitmdump2")->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!nt::InsideNamespace()) return nt::ReexecInFreshNamespace("forwardproxy_blind_bench", argc, argv);
  SetUpWorld();
  // The clients write with write(2) through OpenSSL; a closed tunnel fails
  // the write instead of ending the run (set after the helpers started).
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (world->mitm > 0) {
    kill(world->mitm, SIGTERM);
    tovra::testutil::WaitExit(world->mitm, std::chrono::seconds(10));
  }
  world->proxy->Stop();
  world->serve.join();
  std::filesystem::remove_all(world->dir);
  return 0;
}
