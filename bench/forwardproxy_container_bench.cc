// The container profile's blind-tunnel set-up and the HTTP/2 adapter's
// streamed throughput, side by side with mitmproxy's (Debian's mitmdump)
// over the same fake provider in the same network namespace. The program
// re-runs itself under `unshare --net --mount` (root, as CI runs), so
// nothing leaves that namespace.
//
//   BlindTunnelSetup/<peer>: 1,000 tunnels to example.org:443, a host the
//     container profile tunnels blind after checking the ClientHello's
//     server name (mitmdump: --ignore-hosts passthrough for the same host),
//     each timed from connect to the end of the client's TLS handshake with
//     the origin; counters median_us and p99_us. The direct row is the same
//     handshake without a proxy: a peer's added latency is its figure minus
//     direct's.
//   H2Stream64MiB/<peer>: one HTTP/2 client (nghttp2, 16 MiB windows)
//     reading a 64 MiB server-sent-event stream on one stream; tovra: the
//     adapter driven directly behind a TLS front that negotiates "h2", each
//     stream inspected by the HTTP/1.1 loop; mitmdump: intercepting the same
//     client through its CONNECT, HTTP/1.1 to the origin, streaming bodies
//     over 1 MiB. Counter MiB_per_s.
//
// mitmdump runs twice: one instance with --ignore-hosts for the blind rows,
// one with connection_strategy=lazy and upstream_cert=false for the HTTP/2
// rows (otherwise it mirrors the origin's ALPN, which is HTTP/1.1 only, and
// never offers "h2" to the client), streaming bodies over 1 MiB.
//
// Goals: the set-up's added latency at most half of mitmdump's; the stream
// at least 2 times mitmdump's rate. Figures: bench/RESULTS.md.
#include <signal.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/crypto/ca.h"
#include "internal/forwardproxy/ca_check.h"
#include "internal/forwardproxy/h2_adapter.h"
#include "internal/forwardproxy/proxy.h"
#include "internal/forwardproxy/testing/fake_provider.h"
#include "internal/forwardproxy/testing/h2_server.h"
#include "internal/log/log.h"
#include "internal/testutil/child_process.h"

namespace {

namespace fp = tovra::forwardproxy;
namespace nt = tovra::forwardproxy::nettest;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr unsigned short kMitmPort = 18083;
constexpr unsigned short kMitmH2Port = 18084;
constexpr std::uint64_t kStreamBytes = 64ull << 20;

struct World {
  std::filesystem::path dir;
  nt::FakePKI pki;
  std::unique_ptr<nt::FakeProvider> provider;
  std::unique_ptr<fp::Proxy> proxy;
  std::thread serve;
  std::unique_ptr<nt::H2Front> front;
  pid_t mitm = -1, mitm_h2 = -1;
  std::string mitm_missing;
  std::filesystem::path mitm_ca;
};

World* world = nullptr;

void SetUpWorld() {
  world = new World;
  world->dir = nt::BenchNamespaceDir("tovra-containerbench");
  world->pki = nt::MakePKI(world->dir);
  world->provider = std::make_unique<nt::FakeProvider>(world->pki, nt::kOriginIP, 443, /*gated=*/false);
  tovra::log::SetLevel("warn");
  auto ca = tovra::crypto::GenerateCA({}, std::chrono::system_clock::now());
  if (!ca) std::exit(1);
  if (!fp::RunCASelfCheck(*ca, (*ca)->CertPEM())) std::exit(1);
  fp::Options opts;
  opts.port = 0;
  opts.threads = 4;  // the daemon's pool
  opts.profile = std::string(fp::kProfileContainer);
  opts.ca = *ca;
  opts.origin_roots_pem = nt::ReadText(world->pki.ca);
  opts.discovery_env = fp::ProcessDiscoveryEnv();
  opts.discovery_env->getenv = [](std::string_view) { return std::string(); };
  auto p = fp::Proxy::New(std::move(opts));
  if (!p || !(*p)->Listen()) std::exit(1);
  world->proxy = std::move(*p);
  world->serve = std::thread([] { (void)world->proxy->Start(); });
  world->front = std::make_unique<nt::H2Front>(*world->proxy, world->pki, "api.anthropic.com", "api.anthropic.com:443");

  // Two instances: one passing example.org through untouched, one
  // terminating HTTP/2 without connecting upstream first (so that it offers
  // "h2" to the client whatever the origin speaks). Each instance makes its
  // own CA in its own folder.
  const std::string upstream_ca = "ssl_verify_upstream_trusted_ca=" + world->pki.ca.string();
  const nt::Mitmdump blind =
      nt::StartMitmdump(world->dir, "mitm", kMitmPort, {"--set", upstream_ca, "--ignore-hosts", "example\\.org"});
  const nt::Mitmdump h2 = nt::StartMitmdump(world->dir, "mitm_h2", kMitmH2Port,
                                            {"--set", upstream_ca, "--set", "stream_large_bodies=1m", "--set",
                                             "connection_strategy=lazy", "--set", "upstream_cert=false"});
  world->mitm = blind.pid;
  world->mitm_h2 = h2.pid;
  world->mitm_missing = blind.missing.empty() ? h2.missing : blind.missing;
  if (!world->mitm_missing.empty()) return;
  world->mitm_ca = world->dir / "mitm_h2" / "mitmproxy-ca-cert.pem";
}

bool Skip(benchmark::State& state, int peer) {
  if (peer == 2 && !world->mitm_missing.empty()) {
    state.SkipWithError(world->mitm_missing.c_str());
    return true;
  }
  return false;
}

unsigned short ProxyPort(int peer) {
  if (peer == 1) return static_cast<unsigned short>(world->proxy->Port());
  return kMitmPort;
}

// Connects, through a CONNECT to the proxy unless direct, and runs the TLS
// client handshake for the host; the stream is ready for bytes.
struct TLSClient {
  TLSClient(net::ssl::context& ctx, unsigned short proxy_port, const std::string& host) : s(ioc), tls(s, ctx) {
    if (proxy_port != 0) {
      s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), proxy_port));
      s.set_option(tcp::no_delay(true));
      net::write(s, net::buffer("CONNECT " + host + ":443 HTTP/1.1\r\nHost: " + host + ":443\r\n\r\n"));
      const std::string head = nt::ReadHead(s);
      if (head.find(" 200 ") == std::string::npos) throw std::runtime_error("CONNECT refused: " + head);
    } else {
      s.connect(tcp::endpoint(net::ip::make_address(nt::kOriginIP), 443));
      s.set_option(tcp::no_delay(true));
    }
    SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());
    tls.handshake(net::ssl::stream_base::client);
  }
  TLSClient(net::ssl::context& ctx, const tcp::endpoint& ep, const std::string& host) : s(ioc), tls(s, ctx) {
    s.connect(ep);
    s.set_option(tcp::no_delay(true));
    SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());
    tls.handshake(net::ssl::stream_base::client);
  }
  net::io_context ioc;
  tcp::socket s;
  net::ssl::stream<tcp::socket&> tls;
};

void BlindTunnelSetup(benchmark::State& state) {
  const int peer = static_cast<int>(state.range(0));
  if (Skip(state, peer)) return;
  net::ssl::context ctx(net::ssl::context::tls_client);
  ctx.load_verify_file(world->pki.ca.string());
  ctx.set_verify_mode(net::ssl::verify_peer);
  for (auto _ : state) {
    std::vector<double> us;
    for (int i = 0; i < 1050; ++i) {
      const auto t0 = Clock::now();
      {
        TLSClient c(ctx, peer == 0 ? 0 : ProxyPort(peer), "example.org");
        const double took = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (i >= 50) us.push_back(took);
        boost::system::error_code ec;
        c.s.shutdown(tcp::socket::shutdown_both, ec);
      }
    }
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
}

// A blocking HTTP/2 client on one TLS stream: one GET, the body counted.
class H2Client {
 public:
  explicit H2Client(net::ssl::stream<tcp::socket&>& tls) : tls_(tls) {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*, std::size_t len, void* ud) {
          static_cast<H2Client*>(ud)->bytes_ += len;
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, std::int32_t, std::uint32_t, void* ud) {
          static_cast<H2Client*>(ud)->done_ = true;
          return 0;
        });
    nghttp2_session_client_new(&s_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    const nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 16u << 20}};
    nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, iv, 1);
    nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, 16 << 20);
  }
  ~H2Client() { nghttp2_session_del(s_); }

  std::uint64_t Get(const std::string& authority, const std::string& path) {
    auto nv = [](const char* n, const std::string& v) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n)),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), std::strlen(n), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    const std::string get = "GET", https = "https";
    const nghttp2_nv hdrs[] = {nv(":method", get), nv(":scheme", https), nv(":authority", authority),
                               nv(":path", path)};
    nghttp2_submit_request(s_, nullptr, hdrs, 4, nullptr, nullptr);
    std::vector<std::uint8_t> buf(1 << 16);
    while (!done_) {
      Flush();
      const std::size_t n = tls_.read_some(net::buffer(buf));
      if (nghttp2_session_mem_recv(s_, buf.data(), n) < 0) throw std::runtime_error("h2 receive failed");
    }
    return bytes_;
  }

 private:
  void Flush() {
    const std::uint8_t* data;
    ssize_t n;
    std::string out;
    while ((n = nghttp2_session_mem_send(s_, &data)) > 0) out.append(reinterpret_cast<const char*>(data), n);
    if (!out.empty()) net::write(tls_, net::buffer(out));
  }
  net::ssl::stream<tcp::socket&>& tls_;
  nghttp2_session* s_ = nullptr;
  std::uint64_t bytes_ = 0;
  bool done_ = false;
};

void H2Stream64MiB(benchmark::State& state) {
  const int peer = static_cast<int>(state.range(0));
  if (Skip(state, peer)) return;
  net::ssl::context ctx(net::ssl::context::tls_client);
  ctx.load_verify_file(world->pki.ca.string());
  if (peer == 2) ctx.load_verify_file(world->mitm_ca.string());
  ctx.set_verify_mode(net::ssl::verify_peer);
  SSL_CTX_set_alpn_protos(ctx.native_handle(), reinterpret_cast<const unsigned char*>("\x02h2\x08http/1.1"), 12);
  for (auto _ : state) {
    std::unique_ptr<TLSClient> c =
        peer == 1 ? std::make_unique<TLSClient>(ctx, tcp::endpoint(net::ip::make_address("127.0.0.1"),
                                                                   world->front->Port()),
                                                "api.anthropic.com")
                  : std::make_unique<TLSClient>(ctx, kMitmH2Port, "api.anthropic.com");
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(c->tls.native_handle(), &proto, &len);
    if (len != 2) throw std::runtime_error("h2 was not negotiated: \"" + std::string(reinterpret_cast<const char*>(proto), len) + "\"");
    H2Client h2(c->tls);
    const auto t0 = Clock::now();
    const std::uint64_t n = h2.Get("api.anthropic.com", "/sse/" + std::to_string(kStreamBytes));
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (n < kStreamBytes) throw std::runtime_error("short stream");
    state.counters["MiB_per_s"] = static_cast<double>(n) / (1 << 20) / secs;
  }
}

// Peers: 0 direct, 1 tovra, 2 mitmdump.
BENCHMARK(BlindTunnelSetup)->ArgName("direct0_tovra1_mitmdump2")->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(H2Stream64MiB)->ArgName("tovra1_mitmdump2")->DenseRange(1, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!nt::InsideNamespace()) return nt::ReexecInFreshNamespace("forwardproxy_container_bench", argc, argv);
  SetUpWorld();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (pid_t m : {world->mitm, world->mitm_h2}) {
    if (m <= 0) continue;
    kill(m, SIGTERM);
    tovra::testutil::WaitExit(m, std::chrono::seconds(10));
  }
  world->front.reset();
  world->proxy->Stop();
  world->serve.join();
  std::filesystem::remove_all(world->dir);
  return 0;
}
