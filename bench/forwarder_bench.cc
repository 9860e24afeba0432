// The event forwarder's throughput and Enqueue latency against the stand-in
// control plane (TLS on loopback, answering at once).
//
// BM_BulkDelivery: 200,000 bulk events enqueued (held under the lane's
// buffer capacity, so none take the spool) and delivered, beside the encoding
// floor: the same events encoded and joined into 1000-event batches, no I/O.
// Goal: delivered events/s at least 0.5x the floor.
// BM_EnqueueEightThreads: Enqueue from 8 threads while both lanes flush to the
// fake. Goal: median at most 2 us.
// BM_PushThousand: one push of 1000 encoded bulk events over the kept TLS
// connection, the step the bulk lane repeats (no goal; it shows the floor
// the lane's one push at a time sets).
// Figures: bench/RESULTS.md.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/cloud/client.h"
#include "internal/cloud/event_json.h"
#include "internal/cloud/forwarder.h"
#include "internal/cloud/pin_roots.h"
#include "internal/fakecloud/fakecloud.h"
#include "internal/log/log.h"
#include "internal/testutil/temp_env.h"

namespace {

using namespace tovra;
using namespace std::chrono_literals;
constexpr const char* kHost = "api.tovra.io";

cloud::TovraEvent Ev(int i, bool hot) {
  cloud::TovraEvent e;
  e.schema_version = cloud::kSchemaVersion;
  e.event_id = fmt::format("ev-{:08d}", i);
  e.source = "hook";
  e.action_type = hot ? "TOOL_DECISION" : "FILE_READ";
  e.tool_name = "Read";
  e.arguments = R"({"file_path":"/home/dev/project/src/main.cc"})";
  e.labels = {{"platform", "claude-code"}, {"pid", "4242"}};
  e.timestamp = cloud::EventTime::Now();
  return e;
}

struct Rig {
  testutil::TempEnv env;
  std::unique_ptr<fakecloud::Server> srv;
  std::unique_ptr<cloud::Client> client;
  bool ok = false;
  Rig() {
    log::SetLevel("error");
    fakecloud::ServerOptions so;
    so.dns_names = {kHost};
    auto s = fakecloud::Server::Start(so);
    if (!s) return;
    srv = std::move(*s);
    srv->Script("POST", "/v1/ingest", fakecloud::Answer{200, {}, ""});
    cloud::SetPinTableForTesting(cloud::PinTable{"tovra.io", {{"bench root", srv->chain().ca_pem}}});
    cloud::ClientOptions o;
    o.env = [](std::string_view) { return std::string(); };
    o.resolver.cache_dir = env.Path("no-cache").string();
    o.resolver.public_resolvers = {};
    o.resolver.system = [](std::string_view, std::chrono::milliseconds,
                           std::stop_token) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"127.0.0.1"};
    };
    client = std::make_unique<cloud::Client>(fmt::format("https://{}:{}", kHost, srv->port()), "tok",
                                             "11111111-2222-4333-8444-555555555555", o);
    std::filesystem::create_directories(env.Path("data"));
    ok = true;
  }
  ~Rig() { cloud::SetPinTableForTesting(std::nullopt); }
};

void BM_BulkDelivery(benchmark::State& state) {
  constexpr int kEvents = 200000;
  std::vector<cloud::TovraEvent> events;
  events.reserve(kEvents);
  for (int i = 0; i < kEvents; ++i) events.push_back(Ev(i, false));
  double delivered_per_s = 0, floor_per_s = 0, connections = 0, requests = 0;
  for (auto _ : state) {
    // The floor: the same batches encoded, no I/O.
    const auto f0 = std::chrono::steady_clock::now();
    std::size_t bytes = 0;
    for (int b = 0; b < kEvents; b += 1000) {
      std::string body = "{\"events\":[";
      for (int i = b; i < b + 1000; ++i) {
        if (i > b) body.push_back(',');
        body += *cloud::EncodeTovraEvent(events[static_cast<std::size_t>(i)]);
      }
      body += "]}";
      bytes += body.size();
    }
    benchmark::DoNotOptimize(bytes);
    floor_per_s = kEvents / std::chrono::duration<double>(std::chrono::steady_clock::now() - f0).count();

    Rig rig;
    if (!rig.ok) {
      state.SkipWithError("fake control plane did not start");
      return;
    }
    cloud::Forwarder fwd(rig.client.get(), rig.env.Path("data").string());
    fwd.Start();
    const auto t0 = std::chrono::steady_clock::now();
    // Handed over as the daemon's producers do (moved in); the floor above
    // has read them already.
    for (int i = 0; i < kEvents; ++i) {
      while (fwd.BufferLen() > 15000) fwd.FlushWithin(1ms);
      fwd.Enqueue(std::move(events[static_cast<std::size_t>(i)]));
    }
    // FlushWithin wakes the lane every 20 ms, as the run mode's final flush does.
    while (fwd.Stats(false).pushed < static_cast<std::uint64_t>(kEvents)) fwd.FlushWithin(5ms);
    delivered_per_s = kEvents / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fwd.Stop();
    connections = static_cast<double>(rig.srv->ConnectionsAccepted());
    requests = static_cast<double>(rig.srv->Requests().size());
  }
  state.counters["delivered_events_per_s"] = delivered_per_s;
  state.counters["floor_events_per_s"] = floor_per_s;
  state.counters["ratio"] = floor_per_s > 0 ? delivered_per_s / floor_per_s : 0;
  state.counters["connections"] = connections;
  state.counters["pushes"] = requests;
}
BENCHMARK(BM_BulkDelivery)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EnqueueEightThreads(benchmark::State& state) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  double median_us = 0, p99_us = 0;
  for (auto _ : state) {
    Rig rig;
    if (!rig.ok) {
      state.SkipWithError("fake control plane did not start");
      return;
    }
    cloud::Forwarder fwd(rig.client.get(), rig.env.Path("data").string());
    fwd.Start();
    std::vector<std::vector<double>> samples(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto& s = samples[static_cast<std::size_t>(t)];
        s.reserve(kPerThread);
        for (int i = 0; i < kPerThread; ++i) {
          cloud::TovraEvent e = Ev(t * kPerThread + i, i % 2 == 0);
          const auto a = std::chrono::steady_clock::now();
          fwd.Enqueue(std::move(e));
          s.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a).count());
        }
      });
    }
    for (auto& th : threads) th.join();
    std::vector<double> all;
    for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
    std::sort(all.begin(), all.end());
    median_us = all[all.size() / 2];
    p99_us = all[all.size() * 99 / 100];
    fwd.Stop();
  }
  state.counters["enqueue_median_us"] = median_us;
  state.counters["enqueue_p99_us"] = p99_us;
}
BENCHMARK(BM_EnqueueEightThreads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One push of 1000 encoded bulk events to the fake, over its kept TLS
// connection: the step the bulk lane repeats.
void BM_PushThousand(benchmark::State& state) {
  Rig rig;
  if (!rig.ok) {
    state.SkipWithError("fake control plane did not start");
    return;
  }
  std::vector<cloud::TovraEvent> events;
  std::vector<std::string> encoded;
  for (int i = 0; i < 1000; ++i) {
    events.push_back(Ev(i, false));
    encoded.push_back(*cloud::EncodeTovraEvent(events.back()));
  }
  for (auto _ : state) {
    auto r = rig.client->PushEncoded(std::span<const cloud::TovraEvent>(events), encoded);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    rig.srv->ClearRequests();
  }
}
BENCHMARK(BM_PushThousand)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
