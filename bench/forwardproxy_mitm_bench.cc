// The forward proxy's interception side by side with mitmproxy's (Debian's
// mitmdump, trusting the same fake provider CA; its own CA given to the
// client), over the same fake provider in the same network namespace. The
// program re-runs itself under `unshare --net --mount` (root, as CI runs),
// so nothing leaves that namespace.
//
//   Keepalive1KiB/<peer>: one kept-alive intercepted tunnel, 2,000 POSTs to
//     an inspected path each answered with 1 KiB of JSON; counters
//     median_us and p99_us per request. The direct row is the same exchange
//     without a proxy: a peer's added latency is its figure minus direct's.
//   FirstSSEEvent/<peer>: on one kept-alive tunnel, 500 streamed
//     /v1/messages requests, each timed from the request's first byte to the
//     first event's bytes; counter median_us.
//   SSE64MiB/<peer>: one 64 MiB server-sent-event stream on the inspected
//     /v1/messages path (captured and decoded as it passes); counter
//     MiB_per_s.
//
// The proxy runs with capture and parsing on, as in the daemon: callers are
// named in an agent registry, and every audit row and LLM record is made and
// handed to a receiver that only counts it.
//
// mitmdump runs with stream_large_bodies=1m so that it streams the large
// answer instead of holding it whole. Without mitmdump its rows are skipped.
//
// Goals: the added latency of a kept-alive request at most half of
// mitmdump's; the first event within 2 ms of direct; the stream at least 2
// times mitmdump's rate. Figures: bench/RESULTS.md.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "internal/forwardproxy/proxy.h"
#include "internal/forwardproxy/testing/fake_provider.h"
#include "internal/forwardproxy/testing/fake_registry.h"
#include "internal/log/log.h"
#include "internal/testutil/child_process.h"

namespace {

namespace fp = tovra::forwardproxy;
namespace nt = tovra::forwardproxy::nettest;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr unsigned short kMitmPort = 18082;
constexpr std::uint64_t kStreamBytes = 64ull << 20;

struct World {
  std::filesystem::path dir;
  nt::FakePKI pki;
  std::unique_ptr<nt::FakeProvider> provider;
  std::unique_ptr<fp::Proxy> proxy;
  std::thread serve;
  pid_t mitm = -1;
  std::string mitm_missing;
  std::unique_ptr<net::ssl::context> client_ctx;
  std::atomic<std::uint64_t> records{0};
};

World* world = nullptr;

void SetUpWorld() {
  world = new World;
  world->dir = nt::BenchNamespaceDir("tovra-mitmbench");
  world->pki = nt::MakePKI(world->dir);
  world->provider = std::make_unique<nt::FakeProvider>(world->pki, nt::kOriginIP, 443, /*gated=*/false);
  tovra::log::SetLevel("warn");
  auto ca = tovra::crypto::GenerateCA({}, std::chrono::system_clock::now());
  if (!ca) std::exit(1);
  nt::WriteText(world->dir / "tovra-ca.pem", (*ca)->CertPEM());
  if (!fp::RunCASelfCheck(*ca, (*ca)->CertPEM())) std::exit(1);
  fp::Options opts;
  opts.port = 0;
  opts.threads = 4;  // the daemon's pool
  opts.ca = *ca;
  opts.origin_roots_pem = nt::ReadText(world->pki.ca);
  opts.discovery_env = fp::ProcessDiscoveryEnv();
  opts.discovery_env->getenv = [](std::string_view) { return std::string(); };
  // Capture and parsing on, as in the daemon: every record is made and
  // handed over (the receivers only count), callers are named.
  opts.registry = std::make_shared<fp::testing::FakeRegistry>();
  opts.on_llm_http = [](const fp::LLMHTTPEvent&) { world->records.fetch_add(1); };
  opts.on_tool_call = [](const fp::AgentToolEvent&) { world->records.fetch_add(1); };
  opts.on_user_prompt = [](const fp::UserPromptCloudEvent&) { world->records.fetch_add(1); };
  opts.on_tool_advertisement = [](const fp::ToolAdvertisementEvent&) { world->records.fetch_add(1); };
  opts.audit_log = [](const tovra::audit::LogOpts&) { world->records.fetch_add(1); };
  auto p = fp::Proxy::New(std::move(opts));
  if (!p || !(*p)->Listen()) std::exit(1);
  world->proxy = std::move(*p);
  world->serve = std::thread([] { (void)world->proxy->Start(); });

  world->client_ctx = std::make_unique<net::ssl::context>(net::ssl::context::tls_client);
  world->client_ctx->load_verify_file(world->pki.ca.string());
  world->client_ctx->load_verify_file((world->dir / "tovra-ca.pem").string());
  world->client_ctx->set_verify_mode(net::ssl::verify_peer);

  const nt::Mitmdump mitm =
      nt::StartMitmdump(world->dir, "mitm", kMitmPort,
                        {"--set", "ssl_verify_upstream_trusted_ca=" + world->pki.ca.string(), "--set",
                         "stream_large_bodies=1m", "--set", "http2=false"});
  world->mitm = mitm.pid;
  world->mitm_missing = mitm.missing;
  if (!world->mitm_missing.empty()) return;
  world->client_ctx->load_verify_file((world->dir / "mitm" / "mitmproxy-ca-cert.pem").string());
}

// One TLS connection to api.anthropic.com, through a proxy port or direct,
// with HTTP/1.1 exchanges on it.
class Client {
 public:
  explicit Client(unsigned short proxy_port) : s_(ioc_) {
    if (proxy_port != 0) {
      s_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), proxy_port));
      s_.set_option(tcp::no_delay(true));
      net::write(s_, net::buffer(std::string("CONNECT api.anthropic.com:443 HTTP/1.1\r\nHost: api.anthropic.com:443\r\n\r\n")));
      const std::string head = nt::ReadHead(s_);
      if (head.find(" 200 ") == std::string::npos) throw std::runtime_error("CONNECT refused: " + head);
    } else {
      s_.connect(tcp::endpoint(net::ip::make_address(nt::kOriginIP), 443));
      s_.set_option(tcp::no_delay(true));
    }
    tls_ = std::make_unique<net::ssl::stream<tcp::socket&>>(s_, *world->client_ctx);
    SSL_set_tlsext_host_name(tls_->native_handle(), "api.anthropic.com");
    tls_->handshake(net::ssl::stream_base::client);
  }

  void Send(const std::string& bytes) { net::write(*tls_, net::buffer(bytes)); }

  // Reads one response; on_first runs when the first body bytes arrive.
  // Answers the body length.
  std::uint64_t Read(const std::function<void()>& on_first = {}) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) Fill();
    const std::string head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::uint64_t total = 0;
    bool first = true;
    auto saw = [&](std::size_t n) {
      if (n > 0 && first && on_first) on_first();
      if (n > 0) first = false;
      total += n;
    };
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      std::uint64_t left = std::stoull(head.substr(at + 17));
      while (left > 0) {
        if (buf_.empty()) Fill();
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf_.size()));
        buf_.erase(0, k);
        left -= k;
        saw(k);
      }
      return total;
    }
    while (true) {  // chunked
      std::size_t eol;
      while ((eol = buf_.find("\r\n")) == std::string::npos) Fill();
      const std::uint64_t n = std::stoull(buf_.substr(0, eol), nullptr, 16);
      buf_.erase(0, eol + 2);
      if (n == 0) {
        while (buf_.size() < 2) Fill();
        buf_.erase(0, 2);
        return total;
      }
      std::uint64_t left = n;
      while (left > 0) {
        if (buf_.empty()) Fill();
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf_.size()));
        buf_.erase(0, k);
        left -= k;
        saw(k);
      }
      while (buf_.size() < 2) Fill();
      buf_.erase(0, 2);
    }
  }

 private:
  void Fill() {
    char tmp[65536];
    const std::size_t n = tls_->read_some(net::buffer(tmp));
    buf_.append(tmp, n);
  }
  net::io_context ioc_;
  tcp::socket s_;
  std::unique_ptr<net::ssl::stream<tcp::socket&>> tls_;
  std::string buf_;
};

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

std::string Post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: api.anthropic.com\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kBody = R"({"model":"claude-test","messages":[{"role":"user","content":"count these"}]})";

void Keepalive1KiB(benchmark::State& state) {
  const int peer = static_cast<int>(state.range(0));
  if (Skip(state, peer)) return;
  for (auto _ : state) {
    Client c(PortOf(peer));
    const std::string req = Post("/v1/messages/count_tokens", kBody);
    for (int i = 0; i < 50; ++i) {  // warm up
      c.Send(req);
      c.Read();
    }
    std::vector<double> us;
    for (int i = 0; i < 2000; ++i) {
      const auto t0 = Clock::now();
      c.Send(req);
      if (c.Read() != 1024) throw std::runtime_error("short JSON answer");
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
}

void FirstSSEEvent(benchmark::State& state) {
  const int peer = static_cast<int>(state.range(0));
  if (Skip(state, peer)) return;
  for (auto _ : state) {
    Client c(PortOf(peer));
    const std::string req = Post("/v1/messages", kBody);
    std::vector<double> us;
    for (int i = 0; i < 520; ++i) {
      const auto t0 = Clock::now();
      double first = 0;
      c.Send(req);
      c.Read([&] { first = std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); });
      if (i >= 20) us.push_back(first);
    }
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
}

void SSE64MiB(benchmark::State& state) {
  const int peer = static_cast<int>(state.range(0));
  if (Skip(state, peer)) return;
  for (auto _ : state) {
    Client c(PortOf(peer));
    const auto t0 = Clock::now();
    // An inspected path: the stream is captured and decoded as it passes.
    c.Send("POST /v1/messages HTTP/1.1\r\nHost: api.anthropic.com\r\nContent-Type: application/json\r\n"
           "X-Fake-Stream-Bytes: " +
           std::to_string(kStreamBytes) + "\r\nContent-Length: 2\r\n\r\n{}");
    const std::uint64_t n = c.Read();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (n < kStreamBytes) throw std::runtime_error("short stream");
    state.counters["MiB_per_s"] = static_cast<double>(n) / (1 << 20) / secs;
  }
}

// Peers: 0 direct, 1 tovra, 2 mitmdump.
BENCHMARK(Keepalive1KiB)->ArgName("direct0_tovra1_mitmdump2")->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(FirstSSEEvent)->ArgName("direct0_tovra1_mitmdump2")->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(SSE64MiB)->ArgName("direct0_tovra1_mitmdump2")->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!nt::InsideNamespace()) return nt::ReexecInFreshNamespace("forwardproxy_mitm_bench", argc, argv);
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
