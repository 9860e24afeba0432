// The pinned control-plane client's cost per exchange: a heartbeat through
// cloud::Client against the stand-in control plane on a kept-alive TLS
// connection (the pinned pool, our resolver's address, the redirect hook and
// the capped body read all on the road), alternated on every iteration with
// a bare libcurl POST of the same bytes on one reused handle to the same
// server. Both meet the same server and machine load; the counters are the
// medians of each side and their ratio (goal: within 1.2x).
// Figures: bench/RESULTS.md.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/cloud/client.h"
#include "internal/cloud/pin_roots.h"
#include "internal/fakecloud/fakecloud.h"
#include "internal/log/log.h"
#include "internal/testutil/temp_env.h"

namespace {

using namespace tovra;

constexpr const char* kHost = "api.tovra.io";
constexpr const char* kCloudID = "0b7c6d8e-1f2a-4b3c-9d4e-5f6a7b8c9d0e";

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_HeartbeatSideBySide(benchmark::State& state) {
  testutil::TempEnv env;
  log::SetLevel("warn");
  fakecloud::ServerOptions so;
  so.dns_names = {kHost};
  auto srv = fakecloud::Server::Start(so);
  if (!srv) {
    state.SkipWithError("fake control plane did not start");
    return;
  }
  const std::string path = std::string("/v1/machines/") + kCloudID + "/heartbeat";
  (*srv)->Script("POST", path, fakecloud::Answer{200, {}, R"({"policy_hash":"ph","commands_pending":false})"});
  cloud::SetPinTableForTesting(cloud::PinTable{"tovra.io", {{"bench root", (*srv)->chain().ca_pem}}});

  cloud::ClientOptions opts;
  opts.env = [](std::string_view) { return std::string(); };
  opts.resolver.cache_dir = env.Path("none").string();
  opts.resolver.public_resolvers = {};
  opts.resolver.system = [](std::string_view, std::chrono::milliseconds, std::stop_token) {
    return Result<std::vector<std::string>>(std::vector<std::string>{"127.0.0.1"});
  };
  const std::string api = fmt::format("https://{}:{}", kHost, (*srv)->port());
  cloud::Client client(api, "deploy-token", "11111111-2222-4333-8444-555555555555", opts);
  client.SetCloudUUID(kCloudID);
  cloud::HeartbeatInput in{"1.0.0", 3600, 2, 120, std::nullopt, std::nullopt, std::nullopt};
  if (!client.Heartbeat(in)) {
    state.SkipWithError("heartbeat failed");
    return;
  }
  const std::string body = (*srv)->Requests().back().body;

  CURL* h = curl_easy_init();
  const std::string url = api + path;
  const std::string resolve_entry = fmt::format("{}:{}:127.0.0.1", kHost, (*srv)->port());
  curl_slist* resolve = curl_slist_append(nullptr, resolve_entry.c_str());
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer deploy-token");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_blob ca{const_cast<char*>((*srv)->chain().ca_pem.data()), (*srv)->chain().ca_pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (curl_easy_perform(h) != CURLE_OK) {
    state.SkipWithError("bare libcurl POST failed");
    return;
  }

  std::vector<double> ours, bare;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = client.Heartbeat(in);
    auto t1 = std::chrono::steady_clock::now();
    const CURLcode rc = curl_easy_perform(h);
    auto t2 = std::chrono::steady_clock::now();
    if (!r || rc != CURLE_OK) {
      state.SkipWithError("an exchange failed");
      break;
    }
    ours.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    bare.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  curl_easy_cleanup(h);
  curl_slist_free_all(resolve);
  curl_slist_free_all(headers);
  cloud::SetPinTableForTesting(std::nullopt);
  const double m_ours = Median(ours);
  const double m_bare = Median(bare);
  state.counters["heartbeat_median_us"] = m_ours;
  state.counters["bare_curl_median_us"] = m_bare;
  state.counters["ratio"] = m_bare > 0 ? m_ours / m_bare : 0;
  state.counters["connections"] = static_cast<double>((*srv)->ConnectionsAccepted());
}
BENCHMARK(BM_HeartbeatSideBySide)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
