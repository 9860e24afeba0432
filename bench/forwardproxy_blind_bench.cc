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
//     origin; counter MiB_per_s (the TLS ends bound the rate).
//   RawDownload256MiB/<peer>: one tunnel, 256 MiB of plain bytes from the
//     same origin host (port 8080), so the tunnel's own copying shows.
//
// Without mitmdump on the machine its rows are skipped with the reason.
//
// Figures (2026-12-27, Debian 12, 15 vCPUs at 2.6 GHz shared with other
// builds: load average 8 to 10 during the runs; mitmdump 8.1.1; two runs,
// RelWithDebInfo):
//   CONNECT to first byte, median:  direct 1.71-1.95 ms, tovra 2.86-3.03 ms
//     (+0.9-1.2 ms), mitmdump 7.26-7.47 ms (+5.3-5.5 ms): tovra adds about a
//     fifth of what mitmdump adds (goal: at most half).
//   Plain 256 MiB through one tunnel: direct 0.8-3.3 GiB/s, tovra 1.43-1.46
//     GiB/s, mitmdump 483-703 MiB/s: 2.1-3.0 times mitmdump (goal: 2 times).
//   HTTPS 256 MiB through one tunnel: direct 796-975 MiB/s, tovra 645-663
//     MiB/s, mitmdump 629-708 MiB/s: the same rate. The origin's and the
//     client's TLS, one core each, bound both proxies here; the goal of twice
//     mitmdump's rate is not reachable with this origin, and the plain row
//     above is the one that shows the tunnel's own cost.
//   Under heavier load (load average 18 to 22) the spread grows: tovra added
//   1.6-4.7 ms against mitmdump's 4.2-6.9 ms, and the plain download ran at
//   1.5 to 2.3 times mitmdump's.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/read.hpp>

#include "internal/forwardproxy/proxy.h"
#include "internal/forwardproxy/testing/net_fixture.h"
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

bool PortAnswers(unsigned short port) {
  net::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

void SetUpWorld() {
  world = new World;
  char tmpl[] = "/tmp/tovra-fpbench-XXXXXX";
  world->dir = mkdtemp(tmpl);
  const std::string failed = nt::SetUpNamespace(world->dir);
  if (!failed.empty()) {
    fprintf(stderr, "namespace set-up failed: %s\n", failed.c_str());
    std::exit(1);
  }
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

  if (!std::filesystem::exists("/usr/bin/mitmdump")) {
    world->mitm_missing = "mitmdump is not installed (Debian package mitmproxy; scripts/bootstrap installs it)";
    return;
  }
  std::filesystem::create_directories(world->dir / "mitm");
  world->mitm = tovra::testutil::SpawnWithOutput(
      "/usr/bin/mitmdump",
      {"-q", "--listen-host", "127.0.0.1", "--listen-port", std::to_string(kMitmPort), "--ignore-hosts", ".*", "--set",
       "confdir=" + (world->dir / "mitm").string()},
      world->dir / "mitm.out", world->dir / "mitm.err");
  for (int i = 0; i < 300 && !PortAnswers(kMitmPort); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!PortAnswers(kMitmPort)) world->mitm_missing = "mitmdump did not start: " + nt::ReadText(world->dir / "mitm.err");
}

// One exchange: (CONNECT through the proxy on port, unless 0,) TLS to the
// origin, GET path. Answers the time to the first byte of the answer and
// reads the rest into *bytes when given.
double Exchange(unsigned short proxy_port, const std::string& path, std::uint64_t* bytes) {
  static net::ssl::context ctx = [] {
    net::ssl::context c(net::ssl::context::tls_client);
    c.load_verify_file(world->pki.ca.string());
    c.set_verify_mode(net::ssl::verify_peer);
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
  net::ssl::stream<tcp::socket> tls(std::move(s), ctx);
  SSL_set_tlsext_host_name(tls.native_handle(), "origin.test");
  tls.handshake(net::ssl::stream_base::client);
  net::write(tls, net::buffer("GET " + path + " HTTP/1.1\r\nHost: origin.test\r\n\r\n"));
  char first;
  net::read(tls, net::buffer(&first, 1));
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  if (bytes != nullptr) {
    std::vector<char> buf(1 << 20);
    boost::system::error_code ec;
    std::uint64_t total = 1;
    while (!ec) total += tls.read_some(net::buffer(buf), ec);
    *bytes = total;
  }
  return us;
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
  if (!nt::InsideNamespace()) {
    if (geteuid() != 0) {
      fprintf(stderr, "forwardproxy_blind_bench needs root for unshare --net --mount\n");
      return 1;
    }
    setenv(nt::kInsideEnv, "1", 1);
    static std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<char*> args{const_cast<char*>("/usr/bin/unshare"), const_cast<char*>("--net"),
                            const_cast<char*>("--mount"), self.data()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv("/usr/bin/unshare", args.data());
    perror("execv unshare");
    return 1;
  }
  SetUpWorld();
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
