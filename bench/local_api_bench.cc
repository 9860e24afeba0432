// The local API's cost per request: GET /health through the whole access
// chain (loopback and Host gates, CORS, the route table) on one kept-alive
// libcurl connection, alternated on every iteration with OPTIONS /api/status
// on the same connection, which the access chain answers by itself (204) and
// so is the floor: the server's own HTTP and chain cost without a handler.
// BM_DaemonHealthBesideTheAccessChain asks the built daemon (local mode,
// every provider the hub holds wired into its health record);
// BM_HealthBesideTheAccessChain an in-process server whose provider encodes
// a record of the daemon's size. Goal: the /health median under 1 ms and
// within 5x of the floor. The counters are the two medians and their ratio,
// and the connections the server accepted (1: kept alive).
// Figures: bench/RESULTS.md.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/hook_process.h"
#include "internal/dashboard/server.h"
#include "internal/json/writer.h"
#include "internal/log/log.h"
#include "internal/testutil/temp_env.h"

namespace {

using namespace tovra;

size_t Collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A health record of the daemon's size: some forty blocks of counters,
// encoded afresh on every request as the provider does.
std::string HealthBody() {
  json::Writer w;
  w.BeginObject();
  w.StringField("status", "healthy");
  w.StringField("version", "1.0.0");
  w.IntField("uptime_seconds", 3600);
  for (int b = 0; b < 40; ++b) {
    w.Key(fmt::format("block_{:02}", b));
    w.BeginObject();
    for (int k = 0; k < 12; ++k) w.IntField(fmt::format("counter_{:02}", k), b * 100 + k);
    w.StringField("state", "ok");
    w.EndObject();
  }
  w.EndObject();
  auto t = w.Finish();
  return t ? *t + "\n" : std::string("{}\n");
}

// Alternates GET /health and OPTIONS /api/status on one connection to
// origin and reports their medians.
void MeasureHealthBesideTheChain(benchmark::State& state, const std::string& origin) {
  const std::string health = origin + "/health";
  const std::string options = origin + "/api/status";
  std::string body;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  auto get = [&] {
    curl_easy_setopt(h, CURLOPT_URL, health.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    body.clear();
    long code = 0;
    const CURLcode rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    return rc == CURLE_OK && code == 200 && !body.empty();
  };
  auto preflight = [&] {
    curl_easy_setopt(h, CURLOPT_URL, options.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "OPTIONS");
    long code = 0;
    const CURLcode rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    return rc == CURLE_OK && code == 204;
  };
  if (!get() || !preflight()) {
    state.SkipWithError("a warm-up request failed");
    curl_easy_cleanup(h);
    return;
  }
  std::vector<double> ours, floor;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const bool a = get();
    auto t1 = std::chrono::steady_clock::now();
    const bool b = preflight();
    auto t2 = std::chrono::steady_clock::now();
    if (!a || !b) {
      state.SkipWithError("a request failed");
      break;
    }
    ours.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    floor.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  long connects = 0;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_cleanup(h);
  const double m_ours = Median(ours);
  const double m_floor = Median(floor);
  state.counters["health_median_us"] = m_ours;
  state.counters["options_median_us"] = m_floor;
  state.counters["ratio"] = m_floor > 0 ? m_ours / m_floor : 0;
  state.counters["health_bytes"] = static_cast<double>(body.size());
  state.counters["new_connections_last"] = static_cast<double>(connects);
}

void BM_HealthBesideTheAccessChain(benchmark::State& state) {
  testutil::TempEnv env;
  log::SetLevel("warn");
  std::ostringstream err;
  dashboard::ServerOptions o;
  o.data_dir = env.Path("data").string();
  o.health_body = [] { return HealthBody(); };
  o.err = &err;
  auto srv = dashboard::Server::NewWithOpts(std::move(o));
  if (!srv || !(*srv)->StartAsync(0)) {
    state.SkipWithError("the local API server did not start");
    return;
  }
  MeasureHealthBesideTheChain(state, (*srv)->URL());
  (*srv)->Shutdown();
}
BENCHMARK(BM_HealthBesideTheAccessChain)->Iterations(5000)->Unit(benchmark::kMicrosecond);

void BM_DaemonHealthBesideTheAccessChain(benchmark::State& state) {
  const std::string root = tovra::bench::RunTempDir("localapi");
  tovra::bench::RealDaemon daemon(root, TOVRA_BINARY);
  if (!daemon.Running()) {
    state.SkipWithError("the built daemon did not start");
    return;
  }
  MeasureHealthBesideTheChain(state, "http://127.0.0.1:" + std::to_string(daemon.api_port));
}
BENCHMARK(BM_DaemonHealthBesideTheAccessChain)->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
